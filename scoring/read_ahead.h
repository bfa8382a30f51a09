// SPDX-License-Identifier: Apache-2.0
// Scoring ahead of the caller on a few worker threads: files are handed in in walk order and taken
// out in the same order, so the caller sees exactly what scoring them one by one gives, while the
// opens and reads of up to a window of files overlap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "scoring/score.h"

namespace queldrin {

// The workers this machine gets: one per core, at most eight, none on a single core.
unsigned reader_threads_for_this_machine();

class read_ahead_scorer {
 public:
  static constexpr std::size_t window_size = 64;

  // With no workers, each file is scored on the calling thread as it is handed in. A machine that
  // refuses to start threads gets fewer, or none.
  explicit read_ahead_scorer(unsigned worker_count);
  // Waits for the files still being scored (they refer to open folders and to the workers'
  // buffers); their results are dropped.
  ~read_ahead_scorer();
  read_ahead_scorer(const read_ahead_scorer&) = delete;
  read_ahead_scorer& operator=(const read_ahead_scorer&) = delete;

  bool is_full() const noexcept;
  bool is_empty() const noexcept;
  void hand_in(file_to_score file);  // precondition: !is_full()
  file_to_score take_oldest();       // precondition: !is_empty(); waits for its result

 private:
  // One file of the window. Its stage says whose it is: 2t+1 once file t is handed in (a
  // worker's), 2t+2 once it is scored (the caller's again), so no lock is taken per file.
  struct alignas(64) slot {
    std::atomic<std::uint32_t> stage{0};
    std::atomic<std::uint32_t> sleepers{0};  // threads asleep until the stage changes
    bool stop = false;  // no file: the worker that takes it ends
    file_to_score file;
  };

  void run_worker(std::span<unsigned char> read_buffer);
  std::span<unsigned char> read_buffer(std::size_t index) noexcept;
  slot& slot_of(std::uint32_t ticket) noexcept { return slots_[ticket % window_size]; }
  static void wait_for_stage(slot& watched, std::uint32_t wanted) noexcept;
  static void set_stage(slot& changed, std::uint32_t stage, bool wake_now) noexcept;
  void publish(slot& handed_in, std::uint32_t ticket);
  void wake_handed_in() noexcept;

  std::array<slot, window_size> slots_;
  std::uint32_t next_hand_in_ = 0;  // the caller's own counters
  std::uint32_t next_take_ = 0;
  std::uint32_t next_wake_ = 0;  // the first file handed in whose waiting worker was not woken
  std::atomic<std::uint32_t> next_claim_{0};  // the next file a free worker takes
  std::vector<std::unique_ptr<unsigned char[]>> read_buffers_;  // one per worker, or the caller's
  std::vector<std::thread> workers_;
};

}  // namespace queldrin
