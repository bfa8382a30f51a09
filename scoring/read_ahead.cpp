// SPDX-License-Identifier: Apache-2.0
// The read-ahead pool: a ring of slots handed between the producer, the readers and the consumer
// by their stage alone (the protocol is stated in read_ahead.h). A reader claims the next ticket,
// waits until that file is handed in, scores it and marks it scored; the consumer takes results
// strictly in ticket order and frees each slot for the producer.
#include "scoring/read_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "scoring/file_reader.h"
#include "scoring/processors.h"
#include "scoring/stage_wait.h"

namespace queldrin {
namespace {

constexpr unsigned most_reader_threads = 8;
constexpr unsigned most_reader_threads_while_reads_wait = 32;
static_assert(read_ahead_scorer::window_size > most_reader_threads_while_reads_wait);
// After this many files whose first read waited for the device, reads are taken to wait for it.
constexpr unsigned reads_that_wait_for_more_readers = 8;
constexpr std::uint64_t wake_batch = 32;  // files handed in before sleeping readers are woken
constexpr std::size_t buffer_alignment = 64;
// Files handed in and not yet scored, per reader, beyond which the producer starts another reader:
// each reader may be reading one file with the next one waiting for it.
constexpr std::uint64_t files_in_flight_per_reader = 2;


constexpr std::uint32_t handed_in_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 1);
}
constexpr std::uint32_t scored_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 2);
}
constexpr std::uint32_t taken_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 3);
}

// A file takes some microseconds to open and read, so a short spin usually sees the stage change;
// only a thread that then sleeps costs the thread that changes the stage a wake-up call. Where the
// threads outnumber the processors the process may use, a spinning thread would only keep the one
// it waits for off a processor, so it sleeps at once.
constexpr int spin_turns = 100;

// The sleeper's half of the protocol (read_ahead.h): a short spin, then sleeps, each ended by a
// change of the stage or, for a_while_at_most, after a while where the system's waits time out.
enum class sleep_kind { until_changed, a_while_at_most };

template <typename Slot>
bool spin_for_stage(const Slot& watched, std::uint32_t wanted, int turns_to_spin) noexcept {
  for (int turn = 0; turn < turns_to_spin; ++turn) {
    if (watched.stage.load(std::memory_order_acquire) == wanted) return true;
    relax_processor();
  }
  return false;
}

// One sleep; whether the stage is the one wanted by its end.
template <typename Slot>
bool sleep_once_for_stage(Slot& watched, std::uint32_t wanted, sleep_kind sleep) noexcept {
  watched.sleepers.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t seen = watched.stage.load(std::memory_order_seq_cst);
  if (seen != wanted && sleep == sleep_kind::a_while_at_most) wait_for_change_a_while(watched.stage, seen);
  if (seen != wanted && sleep == sleep_kind::until_changed) wait_for_change(watched.stage, seen);
  watched.sleepers.fetch_sub(1, std::memory_order_relaxed);
  return seen == wanted || watched.stage.load(std::memory_order_acquire) == wanted;
}

template <typename Slot>
void wait_for_stage(Slot& watched, std::uint32_t wanted, int turns_to_spin) noexcept {
  if (spin_for_stage(watched, wanted, turns_to_spin)) return;
  while (!sleep_once_for_stage(watched, wanted, sleep_kind::until_changed)) {
  }
}

// The consumer's wait: one sleep at most; whether the stage is the one wanted by then.
template <typename Slot>
bool wait_a_while_for_stage(Slot& watched, std::uint32_t wanted, int turns_to_spin) noexcept {
  return spin_for_stage(watched, wanted, turns_to_spin) ||
         sleep_once_for_stage(watched, wanted, sleep_kind::a_while_at_most);
}

// The changer's half: the change, then its sleepers woken where it decides to wake them, looked
// at after the change in the same total order.
template <typename Slot>
void set_stage(Slot& changed, std::uint32_t stage) noexcept {
  changed.stage.store(stage, std::memory_order_seq_cst);
}

template <typename Slot>
void wake_sleepers(Slot& changed) noexcept {
  if (changed.sleepers.load(std::memory_order_seq_cst) != 0) wake_all_waiting(changed.stage);
}

// The system copies file data fastest into a buffer that starts on a cache line: a heap block
// starts some bytes into one, which made every copy of the page cache markedly slower.
std::span<unsigned char> aligned_buffer(unsigned char* block) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::size_t skip = (buffer_alignment - start % buffer_alignment) % buffer_alignment;
  return {block + skip, read_buffer_size};
}

}  // namespace

bool has_memory_left(std::size_t size) noexcept {
  void* probe = std::malloc(size);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

unsigned reader_threads_for(unsigned usable_processors) noexcept {
  return usable_processors <= 1 ? 0 : std::min(usable_processors, most_reader_threads);
}

read_ahead_scorer::read_ahead_scorer(reader_counts readers, scoring_step step) : step_(std::move(step)) {
  most_readers_ = std::min(readers.most, most_reader_threads);
  most_while_reads_wait_ = std::clamp(readers.most_while_reads_wait, most_readers_, most_reader_threads_while_reads_wait);
  if (most_readers_ == 0) return;
  try {
    buffers_.reserve(most_while_reads_wait_);
    readers_.reserve(most_while_reads_wait_);
  } catch (const std::bad_alloc&) {
    most_readers_ = most_while_reads_wait_ = 0;
    return;  // no room even to count readers: the run reads one by one
  }
  // The descriptor table is shared by every thread; growing it while threads run waits for them.
  reserve_descriptor_table();
  // Every reader the pool may have, the walk's thread and the consumer's, decided before any waits.
  processors_ = readers.processors != 0 ? readers.processors : usable_processors();
  spin_turns_.store(processors_ >= most_readers_ + 2 ? spin_turns : 0, std::memory_order_relaxed);
  const unsigned at_start = std::clamp(readers.at_start, 1U, most_readers_);
  while (readers_.size() < at_start && start_reader()) {
  }
}

// No memory or no thread for another reader: the readers started so far do the reading.
// One that cannot start now is not tried again.
bool read_ahead_scorer::start_reader() noexcept {
  std::unique_ptr<unsigned char[]> buffer;
  if (has_memory_left(memory_left_per_thread)) {
    buffer.reset(new (std::nothrow) unsigned char[read_buffer_size + buffer_alignment]);
  }
  if (buffer) {
    readers_.emplace_back();
    if (readers_.back().start([this, aligned = aligned_buffer(buffer.get())] { run_reader(aligned); })) {
      buffers_.push_back(std::move(buffer));
      return true;
    }
    readers_.pop_back();
  }
  most_readers_ = most_while_reads_wait_ = static_cast<unsigned>(readers_.size());
  return false;
}

read_ahead_scorer::~read_ahead_scorer() {
  while (next_take_ != next_hand_in_) static_cast<void>(take_oldest());
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    const std::uint64_t ticket = next_hand_in_++;
    wait_for_room(ticket, false);
    slot& stopping = slot_of(ticket);
    stopping.stops_reader = true;
    publish(stopping, ticket);
  }
  wake_handed_in();
  for (small_thread& reader : readers_) reader.join();
}

// The slot of a ticket is free once the ticket a window earlier has been taken.
bool read_ahead_scorer::wait_for_room(std::uint64_t ticket, bool may_give_up) noexcept {
  if (ticket < window_size) return !may_give_up || !stopped_taking_.load(std::memory_order_acquire);
  return wait_until_slot_taken(ticket - window_size, may_give_up);
}

// The producer's wait, on the progress word: false when it gave up because taking has stopped.
// Before it sleeps it has the files handed in read, and says that it waits for the consumer
// (read_ahead.h), waking a consumer that sleeps on a file already scored.
bool read_ahead_scorer::wait_until_slot_taken(std::uint64_t ticket, bool may_give_up) noexcept {
  slot& watched = slot_of(ticket);
  const std::uint32_t wanted = taken_stage(ticket);
  const auto is_over = [&] {
    return watched.stage.load(std::memory_order_seq_cst) == wanted ||
           (may_give_up && stopped_taking_.load(std::memory_order_seq_cst));
  };
  if (!is_over()) {
    wake_handed_in();
    announce_producer_waits();
    const int turns_to_spin = spin_turns_.load(std::memory_order_relaxed);
    for (int turn = 0; turn < turns_to_spin && !is_over(); ++turn) relax_processor();
    while (!is_over()) {
      progress_.sleepers.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = progress_.stage.load(std::memory_order_seq_cst);
      if (!is_over()) wait_for_change(progress_.stage, seen);
      progress_.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!ended_hand_in_) producer_waits_.store(false, std::memory_order_relaxed);
  }
  return watched.stage.load(std::memory_order_acquire) == wanted;
}

void read_ahead_scorer::announce_producer_waits() noexcept {
  producer_waits_.store(true, std::memory_order_seq_cst);
  const std::uint64_t waited = waited_for_.load(std::memory_order_seq_cst);
  if (waited == UINT64_MAX) return;
  slot& awaited = slot_of(waited);
  if (awaited.stage.load(std::memory_order_seq_cst) == scored_stage(waited)) wake_sleepers(awaited);
}

void read_ahead_scorer::signal_progress() noexcept {
  progress_.stage.fetch_add(1, std::memory_order_seq_cst);
  wake_sleepers(progress_);
}

bool read_ahead_scorer::hand_in(file_to_score file) noexcept {
  file_to_score* room = room_for_next();
  if (room == nullptr) return false;
  *room = std::move(file);
  hand_in_filled();
  return true;
}

file_to_score* read_ahead_scorer::room_for_next() noexcept {
  const std::uint64_t ticket = next_hand_in_;
  if (!wait_for_room(ticket, true)) return nullptr;
  return &slot_of(ticket).file;
}

void read_ahead_scorer::hand_in_filled() noexcept {
  const std::uint64_t ticket = next_hand_in_;
  slot& handed_in = slot_of(ticket);
  handed_in.is_end = false;
  handed_in.failure = nullptr;
  ++next_hand_in_;
  publish(handed_in, ticket);
  // More files in flight than the readers can have in hand: the readers fall behind.
  const unsigned most = reads_that_waited_.load(std::memory_order_relaxed) >= reads_that_wait_for_more_readers
                            ? most_while_reads_wait_
                            : most_readers_;
  if (readers_.size() < most &&
      next_hand_in_ - files_scored_.load(std::memory_order_relaxed) > files_in_flight_per_reader * readers_.size()) {
    // Threads that may outnumber the processors only keep each other off them by spinning.
    if (readers_.size() + 1 + 2 > processors_) spin_turns_.store(0, std::memory_order_relaxed);
    start_reader();
  }
}

void read_ahead_scorer::hand_in_end(std::exception_ptr failure) noexcept {
  const std::uint64_t ticket = next_hand_in_;
  if (!wait_for_room(ticket, true)) return;
  slot& last = slot_of(ticket);
  last.file = {};
  last.is_end = true;
  last.failure = std::move(failure);
  ++next_hand_in_;
  ended_hand_in_ = true;
  publish(last, ticket);
  wake_handed_in();
  announce_producer_waits();  // from now on every file the consumer waits for is worth a wake-up
}

bool read_ahead_scorer::wait_until_taken() noexcept {
  if (next_hand_in_ == 0) return !stopped_taking_.load(std::memory_order_acquire);
  return wait_until_slot_taken(next_hand_in_ - 1, true);
}

// Sleeping readers are woken once a batch has been handed in (and by the consumer each while it
// waits), or at once for the file the consumer waits for where waits cannot time out: a reader
// woken for one file finds the next ones handed in already and goes on without sleeping, so a walk
// that finds files quickly pays a wake-up per batch, not per file.
void read_ahead_scorer::publish(slot& handed_in, std::uint64_t ticket) noexcept {
  set_stage(handed_in, handed_in_stage(ticket));
  if (next_hand_in_ - next_wake_ >= wake_batch ||
      (!stage_waits_time_out && waited_for_.load(std::memory_order_seq_cst) == ticket)) {
    wake_handed_in();
  }
}

void read_ahead_scorer::wake_handed_in() noexcept {
  for (; next_wake_ != next_hand_in_; ++next_wake_) {
    wake_sleepers(slot_of(next_wake_));
  }
}

void read_ahead_scorer::take_oldest(taken_item& item) noexcept {
  const std::uint64_t ticket = next_take_++;
  slot& oldest = slot_of(ticket);
  const std::uint32_t wanted = scored_stage(ticket);
  if (oldest.stage.load(std::memory_order_acquire) != wanted) {
    // The consumer is about to wait: every file handed in may be needed first, so the readers
    // asleep on any of them are woken; one handed in from now on sees the ticket waited for.
    // Where waits time out, the consumer does this again every while it waits, so that the
    // producer need not wake a reader for every file it hands in.
    waited_for_.store(ticket, std::memory_order_seq_cst);
    do {
      for (std::uint64_t ahead = ticket; ahead != ticket + window_size; ++ahead) {
        slot& handed_in = slot_of(ahead);
        if (handed_in.stage.load(std::memory_order_seq_cst) == handed_in_stage(ahead)) wake_sleepers(handed_in);
      }
    } while (!wait_a_while_for_stage(oldest, wanted, spin_turns_.load(std::memory_order_relaxed)));
    waited_for_.store(UINT64_MAX, std::memory_order_relaxed);
  }
  // The item handed back keeps its storage for the producer to fill again; its folder goes now.
  item.file.folder.reset();
  item.failure = nullptr;
  item.is_end = oldest.is_end;
  std::swap(item.file, oldest.file);
  std::swap(item.failure, oldest.failure);
  set_stage(oldest, taken_stage(ticket));
  signal_progress();
}

taken_item read_ahead_scorer::take_oldest() noexcept {
  taken_item item;
  take_oldest(item);
  return item;
}

void read_ahead_scorer::stop_taking() noexcept {
  stopped_taking_.store(true, std::memory_order_seq_cst);
  signal_progress();
}

// A consumer asleep on a file just scored is woken at once only where that matters: a producer
// that waits for the consumer or has handed in its end (nothing else moves the run on), or waits
// that cannot time out. Otherwise it wakes by itself within a while, and takes every file scored
// by then: a wake-up per file would cost more than the file's own read.
bool read_ahead_scorer::wakes_consumer(std::uint64_t ticket) const noexcept {
  if (!stage_waits_time_out) return true;
  return waited_for_.load(std::memory_order_seq_cst) == ticket && producer_waits_.load(std::memory_order_seq_cst);
}

// The consumer and a reader holding a ticket one window later can wait on the same slot, so a
// wake-up wakes all its waiters. A file's folder is dropped as soon as it is read, unless
// the file is to be opened again, so that the folders the window holds are released early.
void read_ahead_scorer::run_reader(std::span<unsigned char> read_buffer) noexcept {
  for (;;) {
    const std::uint64_t ticket = next_claim_.fetch_add(1, std::memory_order_relaxed);
    slot& claimed = slot_of(ticket);
    wait_for_stage(claimed, handed_in_stage(ticket), spin_turns_.load(std::memory_order_relaxed));
    if (claimed.stops_reader) return;
    if (!claimed.is_end) {
      try {
        step_(claimed.file, read_buffer);
      } catch (...) {
        claimed.failure = std::current_exception();
      }
      if (claimed.file.result.waited_for_device) reads_that_waited_.fetch_add(1, std::memory_order_relaxed);
      if (!claimed.file.result.lacked_descriptors) claimed.file.folder.reset();
    }
    files_scored_.fetch_add(1, std::memory_order_relaxed);
    set_stage(claimed, scored_stage(ticket));
    if (wakes_consumer(ticket)) wake_sleepers(claimed);
  }
}

}  // namespace queldrin
