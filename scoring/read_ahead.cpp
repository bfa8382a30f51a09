// SPDX-License-Identifier: Apache-2.0
// The read-ahead pool: a ring of slots handed between the caller and the workers by their stage
// alone. A worker claims the next ticket, waits until that file is handed in, scores it and marks
// it done; the caller takes results strictly in ticket order.
#include "scoring/read_ahead.h"

#include <algorithm>
#include <utility>

#include "scoring/file_reader.h"
#include "scoring/stage_wait.h"

namespace queldrin {
namespace {

constexpr unsigned most_reader_threads = 8;
constexpr std::uint32_t wake_batch = 32;  // files handed in before sleeping workers are woken
constexpr std::size_t buffer_alignment = 64;

constexpr std::uint32_t handed_in_stage(std::uint32_t ticket) noexcept { return 2 * ticket + 1; }
constexpr std::uint32_t scored_stage(std::uint32_t ticket) noexcept { return 2 * ticket + 2; }

// A file takes some microseconds to open and read, so a short spin usually sees the stage change;
// only a thread that then sleeps costs the thread that changes the stage a wake-up call.
constexpr int spin_turns = 2000;

}  // namespace

// A sleeper counts itself before it looks at the stage a last time, and a changer looks at the
// count after it has changed the stage, both in one total order: either the sleeper sees the new
// stage, or the changer sees the sleeper and wakes it. So a stage that nobody sleeps on is
// changed without a system call.
void read_ahead_scorer::wait_for_stage(slot& watched, std::uint32_t wanted) noexcept {
  for (int turn = 0; turn < spin_turns; ++turn) {
    if (watched.stage.load(std::memory_order_acquire) == wanted) return;
    relax_processor();
  }
  for (;;) {
    watched.sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = watched.stage.load(std::memory_order_seq_cst);
    if (seen != wanted) wait_for_change(watched.stage, seen);
    watched.sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (seen == wanted || watched.stage.load(std::memory_order_acquire) == wanted) return;
  }
}

void read_ahead_scorer::set_stage(slot& changed, std::uint32_t stage, bool wake_now) noexcept {
  changed.stage.store(stage, std::memory_order_seq_cst);
  if (wake_now && changed.sleepers.load(std::memory_order_seq_cst) != 0) wake_all_waiting(changed.stage);
}

// The system copies file data fastest into a buffer that starts on a cache line: a heap block
// starts some bytes into one, which made every copy of the page cache markedly slower.
std::span<unsigned char> read_ahead_scorer::read_buffer(std::size_t index) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(read_buffers_[index].get());
  const std::size_t skip = (buffer_alignment - start % buffer_alignment) % buffer_alignment;
  return {read_buffers_[index].get() + skip, read_buffer_size};
}

unsigned reader_threads_for_this_machine() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, most_reader_threads);
}

read_ahead_scorer::read_ahead_scorer(unsigned worker_count) {
  worker_count = std::min(worker_count, most_reader_threads);
  for (unsigned i = 0; i < std::max(worker_count, 1u); ++i) {
    read_buffers_.push_back(std::make_unique_for_overwrite<unsigned char[]>(read_buffer_size + buffer_alignment));
  }
  if (worker_count == 0) return;
  // The descriptor table is shared by every thread; growing it while threads run waits for them.
  reserve_descriptor_table();
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    try {
      workers_.emplace_back([this, i] { run_worker(read_buffer(i)); });
    } catch (...) {
      break;  // no thread or no memory for one: the workers started so far do the reading
    }
  }
}

read_ahead_scorer::~read_ahead_scorer() {
  while (!is_empty()) static_cast<void>(take_oldest());
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const std::uint32_t ticket = next_hand_in_++;
    slot& stopping = slot_of(ticket);
    stopping.stop = true;
    publish(stopping, ticket);
  }
  wake_handed_in();
  for (std::thread& worker : workers_) worker.join();
}

bool read_ahead_scorer::is_full() const noexcept {
  const std::uint32_t capacity = workers_.empty() ? 1 : window_size;
  return next_hand_in_ - next_take_ == capacity;
}

bool read_ahead_scorer::is_empty() const noexcept {
  return next_hand_in_ == next_take_;
}

void read_ahead_scorer::hand_in(file_to_score file) {
  const std::uint32_t ticket = next_hand_in_++;
  slot& handed_in = slot_of(ticket);
  handed_in.file = std::move(file);
  if (workers_.empty()) {
    score_prepared_file(handed_in.file, read_buffer(0));
    handed_in.stage.store(scored_stage(ticket), std::memory_order_relaxed);
    return;
  }
  publish(handed_in, ticket);
  if (next_hand_in_ - next_wake_ >= wake_batch) wake_handed_in();
}

// Sleeping workers are woken once a batch has been handed in, or when the caller needs a result:
// a worker woken for one file finds the next ones handed in already and goes on without
// sleeping, so a walk that finds files slowly pays a wake-up per batch, not one per file.
void read_ahead_scorer::publish(slot& handed_in, std::uint32_t ticket) {
  set_stage(handed_in, handed_in_stage(ticket), false);
}

void read_ahead_scorer::wake_handed_in() noexcept {
  if (workers_.empty()) return;
  for (; next_wake_ != next_hand_in_; ++next_wake_) {
    slot& handed_in = slot_of(next_wake_);
    if (handed_in.sleepers.load(std::memory_order_seq_cst) != 0) wake_all_waiting(handed_in.stage);
  }
}

file_to_score read_ahead_scorer::take_oldest() {
  const std::uint32_t ticket = next_take_++;
  slot& oldest = slot_of(ticket);
  if (oldest.stage.load(std::memory_order_acquire) != scored_stage(ticket)) {
    wake_handed_in();  // the caller is about to wait: every file handed in may be needed first
    wait_for_stage(oldest, scored_stage(ticket));
  }
  return std::move(oldest.file);
}

// The caller and a worker holding a ticket one window later can wait on the same slot, so every
// change of stage wakes all its waiters.
void read_ahead_scorer::run_worker(std::span<unsigned char> read_buffer) {
  for (;;) {
    const std::uint32_t ticket = next_claim_.fetch_add(1, std::memory_order_relaxed);
    slot& claimed = slot_of(ticket);
    wait_for_stage(claimed, handed_in_stage(ticket));
    if (claimed.stop) return;
    score_prepared_file(claimed.file, read_buffer);
    set_stage(claimed, scored_stage(ticket), true);
  }
}

}  // namespace queldrin
