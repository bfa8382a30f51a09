// SPDX-License-Identifier: Apache-2.0
// Subfolders listed ahead of a walk by helper threads of its own: once the walk has left a
// subfolder that held many names, the next subfolders of the same folder (named in the part of its
// listing already read) are opened and their first names read, so that the walk finds them ready.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "system/small_thread.h"
#include "system/thread_activity.h"
#include "walk/walk.h"

namespace queldrin {

namespace backend {
struct listing;
}

// The numbers of listing ahead; the concurrent scan's policy gives them, with their reasons.
struct listing_ahead_limits {
  unsigned most_helpers = 0;                  // none: nothing is listed ahead
  std::size_t most_folders_ahead = 0;         // jobs held at a time
  std::size_t names_looked_at_per_folder = 0;  // names looked through for subfolders, per job
  std::size_t names_worth_listing_ahead = 0;  // names the subfolder just left must have held
};

// Listing ahead costs a helper's wake-up and the walk's wait, which a small folder does not repay,
// and siblings tend to be alike. Each job holds one descriptor and one listing buffer, and a job is
// only given while has_descriptors_for(jobs held + 1) says there is room. What the walk yields
// stays exactly its own: entries come in its order from the same listings, and a folder that could
// not be listed ahead is dropped and listed by the walk itself when it reaches it, so that any
// failure is met there. A helper is started only once a job waits and no helper is idle, and only
// while may_start_helper says so.
class listing_ahead {
 public:
  listing_ahead(const listing_ahead_limits& limits, std::function<bool()> may_start_helper,
                std::function<bool(std::size_t descriptors)> has_descriptors_for);
  ~listing_ahead();  // ends the helpers, waiting for each
  listing_ahead(const listing_ahead&) = delete;
  listing_ahead& operator=(const listing_ahead&) = delete;

  // Every helper started from now on holds keep_alive for as long as it runs.
  void keep_alive_while_helping(std::shared_ptr<const void> keep_alive);
  // Every helper told to stop and ended; with leave_busy_behind, one busy listing a folder that
  // nobody will take is left to end by itself. What waits is never needed.
  // Whether every helper has ended (none left behind).
  bool end_helpers(bool leave_busy_behind) noexcept;
  unsigned helpers_started() const noexcept;

  // On the walk's thread: the descriptors its jobs hold or are about to, and letting them all go
  // (those being listed are waited for), for a walk short of descriptors.
  std::size_t descriptors_held() const noexcept;
  void drop_all() noexcept;

  // The walk's side. The walk has left a subfolder of parent that held names_held names: where that
  // is worth it, jobs for the next subfolders. Never raises: a job that cannot be had is not given.
  void folder_left(const std::shared_ptr<const open_folder>& parent, std::size_t names_held) noexcept;
  // The walk has reached the folder name of parent: its listing as read ahead, or false for the
  // walk to list it itself.
  bool take(const open_folder* parent, native_view name, backend::listing*& opened) noexcept;

 private:
  struct jobs;
  struct helper {
    small_thread thread;
    thread_activity activity;
  };
  void run_helper(thread_activity& activity) noexcept;
  bool start_helper() noexcept;

  std::unique_ptr<jobs> jobs_;
  std::vector<std::unique_ptr<helper>> helpers_;  // the room for them reserved at the start
  std::function<bool()> may_start_helper_;
  std::weak_ptr<const void> keep_alive_;  // weak: it is what holds this
};

}  // namespace queldrin
