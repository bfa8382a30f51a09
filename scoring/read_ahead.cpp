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

constexpr std::uint32_t handed_in_stage(std::uint32_t ticket) noexcept { return 2 * ticket + 1; }
constexpr std::uint32_t scored_stage(std::uint32_t ticket) noexcept { return 2 * ticket + 2; }

// A file takes some microseconds to open and read, so a short spin usually sees the stage change;
// only a thread that then sleeps costs the thread that changes the stage a wake-up call.
constexpr int spin_turns = 2000;

void wait_for_stage(const std::atomic<std::uint32_t>& stage, std::uint32_t wanted) noexcept {
  for (int turn = 0; turn < spin_turns; ++turn) {
    if (stage.load(std::memory_order_acquire) == wanted) return;
    relax_processor();
  }
  for (std::uint32_t seen = stage.load(std::memory_order_acquire); seen != wanted;
       seen = stage.load(std::memory_order_acquire)) {
    wait_for_change(stage, seen);
  }
}

}  // namespace

unsigned reader_threads_for_this_machine() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, most_reader_threads);
}

read_ahead_scorer::read_ahead_scorer(unsigned worker_count) {
  worker_count = std::min(worker_count, most_reader_threads);
  for (unsigned i = 0; i < std::max(worker_count, 1u); ++i) {
    read_buffers_.push_back(std::make_unique_for_overwrite<unsigned char[]>(read_buffer_size));
  }
  if (worker_count == 0) return;
  // The descriptor table is shared by every thread; growing it while threads run waits for them.
  reserve_descriptor_table();
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    try {
      workers_.emplace_back([this, i] { run_worker({read_buffers_[i].get(), read_buffer_size}); });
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
    score_prepared_file(handed_in.file, {read_buffers_.front().get(), read_buffer_size});
    handed_in.stage.store(scored_stage(ticket), std::memory_order_relaxed);
    return;
  }
  publish(handed_in, ticket);
}

void read_ahead_scorer::publish(slot& handed_in, std::uint32_t ticket) {
  handed_in.stage.store(handed_in_stage(ticket), std::memory_order_release);
  wake_all_waiting(handed_in.stage);
}

file_to_score read_ahead_scorer::take_oldest() {
  const std::uint32_t ticket = next_take_++;
  slot& oldest = slot_of(ticket);
  wait_for_stage(oldest.stage, scored_stage(ticket));
  return std::move(oldest.file);
}

// The caller and a worker holding a ticket one window later can wait on the same slot, so every
// change of stage wakes all its waiters.
void read_ahead_scorer::run_worker(std::span<unsigned char> read_buffer) {
  for (;;) {
    const std::uint32_t ticket = next_claim_.fetch_add(1, std::memory_order_relaxed);
    slot& claimed = slot_of(ticket);
    wait_for_stage(claimed.stage, handed_in_stage(ticket));
    if (claimed.stop) return;
    score_prepared_file(claimed.file, read_buffer);
    claimed.stage.store(scored_stage(ticket), std::memory_order_release);
    wake_all_waiting(claimed.stage);
  }
}

}  // namespace queldrin
