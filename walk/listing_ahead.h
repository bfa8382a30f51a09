// SPDX-License-Identifier: Apache-2.0
// Subfolders walked ahead of a walk by helper threads of its own: as the walk enters a subfolder,
// itself or (where it is told to) by taking what a helper kept of it, the unread subfolders of the
// shallowest folder it holds open that has some (named in the part of its listing already read)
// are each walked whole by a helper, so that the walk finds them done and only gives out what was
// kept of them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "system/small_thread.h"
#include "system/thread_activity.h"
#include "walk/walk.h"

namespace queldrin {

struct walk_ahead_context;
struct walked_subtree;

// The numbers of walking ahead; the concurrent scan's policy gives them, with their reasons.
struct listing_ahead_limits {
  unsigned most_helpers = 0;                  // none: nothing is walked ahead
  std::size_t most_folders_ahead = 0;         // jobs held at a time
  std::size_t names_looked_at_per_folder = 0;  // names looked through for subfolders, per job
  std::size_t most_items_per_folder = 0;      // items kept of one subfolder before it is given back
};

// A job is one subfolder, walked whole by one helper with no lock taken inside it, so the walk
// pays a hand-over per subfolder it gives, not per folder. A job is only given while
// has_descriptors_for(jobs held + 1) says there is room, and a helper opens each folder below it
// only while has_descriptors_for(0) does (the helpers' listings count among the walk's own). What
// the walk yields stays its own: the same entries in its order, each failure at its place, and a
// subfolder that could not be walked ahead to its end is given back and walked by the walk itself
// when it reaches it, so that any failure of its opening is met there. Only the walk starts
// helpers, and only while may_start_helper says so: one as it gives jobs where no helper is idle,
// another each time it is about to wait for a job being walked while more jobs wait than there
// are helpers, and, where it is about to wait for its files to be taken while no helper is idle,
// one for each job that waits beyond the helpers there are.
class listing_ahead {
 public:
  listing_ahead(const listing_ahead_limits& limits, std::function<bool()> may_start_helper,
                std::function<bool(std::size_t descriptors)> has_descriptors_for);
  ~listing_ahead();  // ends the helpers, waiting for each
  listing_ahead(const listing_ahead&) = delete;
  listing_ahead& operator=(const listing_ahead&) = delete;

  // Every helper started from now on holds keep_alive for as long as it runs.
  void keep_alive_while_helping(std::shared_ptr<const void> keep_alive);
  // Every helper told to stop and woken, none waited for: an owner that ends other threads too
  // tells them all before it waits for any, so that their wake-ups overlap.
  void ask_helpers_to_end() noexcept;
  // Every helper told to stop and ended; with leave_busy_behind, one busy listing a folder that
  // nobody will take is left to end by itself. What waits is never needed.
  // Whether every helper has ended (none left behind).
  bool end_helpers(bool leave_busy_behind, thread_memory_at_join memory = thread_memory_at_join::let_go) noexcept;
  unsigned helpers_started() const noexcept;
  // On the walk's thread: the subfolders it has taken walked whole by a helper.
  std::size_t subfolders_taken_walked() const noexcept;

  // On the walk's thread: the jobs held, each about to hold a descriptor or holding some, and letting
  // them all go (those being walked are stopped and waited for), for a walk short of descriptors.
  std::size_t descriptors_held() const noexcept;
  void drop_all() noexcept;

  // The walk's side, and a helper's. A walk entering a folder offers the unread subfolders of a
  // folder it holds open, parent, whose entries' paths begin with parent_prefix: jobs for them.
  // A helper's walk gives subfolders only while a helper is idle, starts none, names each one it
  // gave in given_away, and says which job it walks (giver). Never raises: a job that cannot be
  // had is not given. nothing_to_give: parent's listing has read no subfolder that could be given,
  // so the walk offers it again only once it has read on in it.
  enum class offer_outcome { gave, nothing_to_give, no_room };
  offer_outcome offer_subfolders(const std::shared_ptr<const open_folder>& parent, native_view parent_prefix,
                                 const std::shared_ptr<const walk_ahead_context>& context,
                                 std::vector<native_path>* given_away = nullptr,
                                 const void* giver = nullptr) noexcept;
  // A helper's walk has reached a subfolder it gave that no helper has taken yet: the job goes,
  // and the helper walks the subfolder itself. False where the job is another helper's now.
  bool take_back(const open_folder* parent, native_view name) noexcept;
  // The walk has reached the folder name of parent: what was kept of it, walked to its end (a job
  // being walked is waited for), or false for the walk to walk it itself.
  bool take(const open_folder* parent, native_view name, std::unique_ptr<walked_subtree>& walked) noexcept;
  // The walk is about to wait for the files it handed in to be taken: its jobs would wait with it.
  void help_while_walk_waits() noexcept;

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
