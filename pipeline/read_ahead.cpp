// SPDX-License-Identifier: Apache-2.0
// The read-ahead pool: a ring of slots handed between the producer, the readers and the consumer
// by their stage alone (the protocol is stated in read_ahead.h). A reader claims the next ticket,
// waits until that file is handed in, scores it and marks it scored; the consumer takes results
// strictly in ticket order and frees each slot for the producer.
#include "pipeline/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

#include "pipeline/budget.h"
#include "system/resources.h"
#include "system/stage_wait.h"

namespace queldrin {
namespace {


constexpr std::uint32_t handed_in_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 1);
}
constexpr std::uint32_t scored_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 2);
}
constexpr std::uint32_t taken_stage(std::uint64_t ticket) noexcept {
  return static_cast<std::uint32_t>(3 * ticket + 3);
}
// Work numbers a window apart share a work slot and differ in their stage.
constexpr std::uint32_t given_stage(std::uint64_t work) noexcept {
  return static_cast<std::uint32_t>(work + 1);
}

// What a work slot's stage becomes when the readers are stopped: its top bit flipped, which no
// reader waits for (a reader waits for the stage of a work number one window ahead of what the
// slot holds, never one half the stage range away), so every sleeper wakes and sees the stop.
constexpr std::uint32_t stop_flip = 1U << 31;

// The sleeper's half of the protocol (read_ahead.h): a short spin, then sleeps, each ended by a
// change of the stage or, given a longest sleep, after it where the system's waits time out.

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
bool sleep_once_for_stage(Slot& watched, std::uint32_t wanted, std::chrono::microseconds longest) noexcept {
  watched.sleepers.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t seen = watched.stage.load(std::memory_order_seq_cst);
  if (seen != wanted) wait_for_change_at_most(watched.stage, seen, longest);
  watched.sleepers.fetch_sub(1, std::memory_order_relaxed);
  return seen == wanted || watched.stage.load(std::memory_order_acquire) == wanted;
}

// A wait until is_over holds, on a word whose every change that can make it hold wakes the word's
// sleepers: a short spin, then sleeps, each after counting itself in and looking at is_over again.
template <typename Word, typename Over>
void wait_on_word_until(Word& watched, const Over& is_over, int turns_to_spin) noexcept {
  for (int turn = 0; turn < turns_to_spin; ++turn) {
    if (is_over()) return;
    relax_processor();
  }
  while (!is_over()) {
    watched.sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = watched.stage.load(std::memory_order_seq_cst);
    if (!is_over()) wait_for_change(watched.stage, seen);
    watched.sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The consumer's wait: one sleep at most; whether the stage is the one wanted by then.
template <typename Slot>
bool wait_a_while_for_stage(Slot& watched, std::uint32_t wanted, int turns_to_spin,
                            std::chrono::microseconds longest) noexcept {
  return spin_for_stage(watched, wanted, turns_to_spin) || sleep_once_for_stage(watched, wanted, longest);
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


}  // namespace

read_ahead_scorer::read_ahead_scorer(const scan_policy& policy, scoring_step step)
    : policy_(policy), step_(std::move(step)) {}

read_ahead_scorer::~read_ahead_scorer() {
  if (!stopping_.load(std::memory_order_relaxed)) end_readers(false);
}

void read_ahead_scorer::start_readers(std::shared_ptr<const void> keep_alive) {
  keep_alive_ = keep_alive;
  const unsigned most = std::min<unsigned>(most_readers_for(policy_, true), window_size - 1);
  if (most == 0) return;
  try {
    readers_.reserve(most);
    most_readers_ = most;
  } catch (const std::bad_alloc&) {
    may_start_readers_ = false;
    return;  // no room even to count readers: the run reads one by one
  }
  // The descriptor table is shared by every thread; growing it while threads run waits for them.
  reserve_descriptor_table();
  spin_turns_.store(may_spin(policy_, most_readers_for(policy_, false)) ? policy_.spin_turns : 0,
                    std::memory_order_relaxed);
  const unsigned at_start = std::clamp(policy_.readers_at_start, 1U, most_readers_for(policy_, false));
  while (reader_count() < at_start && start_reader()) {
  }
  set_readers_taking_work(reader_count());
}

// Only the producer changes it; a reader waiting for its turn is woken when the number grows.
void read_ahead_scorer::set_readers_taking_work(unsigned readers) noexcept {
  const unsigned before = readers_taking_.exchange(readers, std::memory_order_seq_cst);
  if (readers <= before) return;
  turns_.stage.fetch_add(1, std::memory_order_seq_cst);
  wake_sleepers(turns_);
}

// No memory or no thread for another reader: the readers started so far do the reading.
// One that cannot start now is not tried again.
bool read_ahead_scorer::start_reader() noexcept {
  const std::lock_guard<std::mutex> lock(readers_guard_);
  return start_reader_holding_lock();
}

// A reader's side, between two files, and the consumer's as it is about to wait: the reader the
// producer asked for, unless another thread holds the lock (the owner ending the readers joins
// them under it); then the next file, or the next wait, tries again.
void read_ahead_scorer::start_reader_asked_for() noexcept {
  if (readers_asked_for_.load(std::memory_order_relaxed) <= reader_count()) return;
  const std::unique_lock<std::mutex> lock(readers_guard_, std::try_to_lock);
  if (!lock.owns_lock() || readers_.size() >= readers_asked_for_.load(std::memory_order_relaxed)) return;
  start_reader_holding_lock();
}

bool read_ahead_scorer::start_reader_holding_lock() noexcept {
  if (!may_start_readers_ || stopping_.load(std::memory_order_relaxed) || readers_.size() >= most_readers_) return false;
  std::unique_ptr<reader> started;
  if (may_start_thread(policy_)) {
    started.reset(new (std::nothrow) reader);
    if (started) started->buffer = mapped_pages(read_buffer_size);
  }
  if (started && started->buffer) {
    reader& self = *started;
    const auto index = static_cast<unsigned>(readers_.size());
    if (self.thread.start([this, &self, index, keep_alive = keep_alive_.lock(),
                           buffer = self.buffer.bytes().first(read_buffer_size)] { run_reader(self, index, buffer); })) {
      readers_.push_back(std::move(started));  // within the capacity reserved: cannot raise
      reader_count_.store(static_cast<unsigned>(readers_.size()), std::memory_order_release);
      readers_started_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  may_start_readers_ = false;
  return false;
}

// Told once: a second flip of the stages would turn them back.
void read_ahead_scorer::ask_readers_to_end() noexcept {
  const std::lock_guard<std::mutex> lock(readers_guard_);
  if (stopping_.exchange(true, std::memory_order_seq_cst)) return;
  // Only a slot that a reader sleeps on costs a wake-up: a reader counts itself in before it
  // looks at the stop, in one total order with the change and this look.
  for (work_slot& each : work_) {
    each.stage.fetch_xor(stop_flip, std::memory_order_seq_cst);
    wake_sleepers(each);
  }
  turns_.stage.fetch_add(1, std::memory_order_seq_cst);
  wake_sleepers(turns_);
}

void read_ahead_scorer::end_readers(bool leave_busy_behind, thread_memory_at_join memory) noexcept {
  ask_readers_to_end();
  const std::lock_guard<std::mutex> lock(readers_guard_);
  // Every reader is waited for before any is joined: a join lets go of the reader's stack, and
  // letting go of memory while other threads of the process still run costs each of their
  // processors an interruption.
  std::array<bool, window_size> ended{};  // there are fewer readers than slots
  ended.fill(true);
  if (leave_busy_behind) {
    for (std::size_t index = 0; index < readers_.size(); ++index) {
      ended[index] = !readers_[index]->thread.is_started() || readers_[index]->activity.wait_until_ended_or_busy();
    }
  }
  for (std::size_t index = 0; index < readers_.size(); ++index) {
    reader& each = *readers_[index];
    if (!ended[index]) {
      each.thread.leave_behind();
      continue;  // it still reads into its buffer, kept with the pool by keep_alive
    }
    each.thread.join(memory);
    if (memory == thread_memory_at_join::left_to_process_end) {
      each.buffer.leave_to_process_end();
    } else {
      each.buffer = mapped_pages();
    }
  }
  if (!leave_busy_behind) {
    readers_.clear();
    reader_count_.store(0, std::memory_order_release);
  }
}

void read_ahead_scorer::reserve_path_room(std::size_t characters) noexcept {
  try {
    for (slot& each : slots_) {
      each.file.path.reserve(characters);
      if constexpr (!narrow_form_is_native) each.file.result.narrow_path.reserve(characters);
    }
  } catch (const std::bad_alloc&) {
    // The paths grow as they are filled, as they would have anyway.
  }
}

// The slot of a ticket is free once the ticket a window earlier has been taken. Where it is not,
// the producer waits for room for several files (the consumer takes in order), so that it costs the
// consumer a wake-up per batch of files rather than per file.
bool read_ahead_scorer::wait_for_room(std::uint64_t ticket, bool may_give_up) noexcept {
  if (ticket < window_size) return !may_give_up || !stopped_taking_.load(std::memory_order_acquire);
  const std::uint64_t freeing = ticket - window_size;
  if (is_taken(freeing)) return true;
  return wait_until_slot_taken(freeing + room_waited_for - 1, may_give_up);
}

bool read_ahead_scorer::is_taken(std::uint64_t ticket) const noexcept {
  return slots_[ticket % window_size].stage.load(std::memory_order_acquire) == taken_stage(ticket);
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
    producer_awaits_.store(ticket, std::memory_order_seq_cst);
    wake_handed_in();
    announce_producer_waits();
    wait_on_word_until(progress_, is_over, spin_turns_.load(std::memory_order_relaxed));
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

// Only the producer sleeps on the progress word, and a take wakes it only once it has taken the
// ticket that the producer waits for: it says which before it sleeps.
void read_ahead_scorer::signal_progress(std::uint64_t ticket_taken) noexcept {
  progress_.stage.fetch_add(1, std::memory_order_seq_cst);
  if (ticket_taken >= producer_awaits_.load(std::memory_order_seq_cst)) wake_sleepers(progress_);
}

bool read_ahead_scorer::hand_in(file_to_score file) noexcept {
  file_to_score* room = room_for_next();
  if (room == nullptr) return false;
  *room = std::move(file);
  hand_in_filled();
  return true;
}

bool read_ahead_scorer::window_is_full() const noexcept {
  return next_hand_in_ >= window_size && !is_taken(next_hand_in_ - window_size);
}

file_to_score* read_ahead_scorer::room_for_next() noexcept {
  const std::uint64_t ticket = next_hand_in_;
  if (!wait_for_room(ticket, true)) return nullptr;
  return &slot_of(ticket).file;
}

bool read_ahead_scorer::hand_in_failure(std::exception_ptr failure) noexcept {
  const std::uint64_t ticket = next_hand_in_;
  if (!wait_for_room(ticket, true)) return false;
  slot& handed_in = slot_of(ticket);
  handed_in.is_end = false;
  handed_in.failure = std::move(failure);
  ++next_hand_in_;
  publish_scored(handed_in, ticket);
  return true;
}

void read_ahead_scorer::hand_in_scored() noexcept {
  const std::uint64_t ticket = next_hand_in_;
  slot& handed_in = slot_of(ticket);
  handed_in.is_end = false;
  handed_in.failure = nullptr;
  handed_in.file.folder.reset();
  ++next_hand_in_;
  publish_scored(handed_in, ticket);
}

// An item that needs no reader is the consumer's at once, woken as a reader would wake it.
void read_ahead_scorer::publish_scored(slot& handed_in, std::uint64_t ticket) noexcept {
  handed_in.is_asked_for = false;  // nothing on its way: the slot may hold an earlier file's word
  files_scored_.fetch_add(1, std::memory_order_relaxed);
  set_stage(handed_in, scored_stage(ticket));
  if (wakes_consumer(ticket)) wake_sleepers(handed_in);
}

bool read_ahead_scorer::reads_wait_for_device() const noexcept {
  return reads_wait_often(policy_, reads_that_waited_.load(std::memory_order_relaxed),
                          files_scored_.load(std::memory_order_relaxed), policy_.reads_that_wait_before_exact_reads);
}

void read_ahead_scorer::hand_in_filled() noexcept {
  const std::uint64_t ticket = next_hand_in_;
  slot& handed_in = slot_of(ticket);
  handed_in.is_end = false;
  handed_in.failure = nullptr;
  handed_in.is_asked_for = handed_in.file.was_asked_for;
  ++next_hand_in_;
  publish(handed_in, ticket);
  const std::uint64_t awaited = waited_for_.load(std::memory_order_relaxed);
  const unsigned taking = std::min(readers_taking_.load(std::memory_order_relaxed), reader_count());
  const work_in_flight now{.readers = taking,
                           .files_unscored = next_hand_in_ - files_scored_.load(std::memory_order_relaxed),
                           .reads_that_waited = reads_that_waited_.load(std::memory_order_relaxed),
                           .files_read = files_scored_.load(std::memory_order_relaxed),
                           .consumer_waits_for_readers = awaited < next_hand_in_,
                           .consumer_waits_for_asked_file = awaited < next_hand_in_ && slot_of(awaited).is_asked_for};
  // A reader the run needs no more finishes the file it has and waits for its turn again; one
  // more is one waiting for its turn where there is one, else one started.
  const unsigned wanted = std::max(readers_wanted(policy_, now), 1U);  // one takes work, whatever the rule
  if (wanted < taking) {
    set_readers_taking_work(wanted);
  } else if (wanted > taking) {
    if (taking == reader_count()) {
      // Threads that may outnumber the processors only keep each other off them by spinning.
      if (!may_spin(policy_, taking + 1)) spin_turns_.store(0, std::memory_order_relaxed);
      if (!reads_wait_for_device()) {
        // It takes work once started. The number never goes down, so that the descriptor budget,
        // which counts it, never misses a reader being started.
        if (taking + 1 > readers_asked_for_.load(std::memory_order_relaxed)) {
          readers_asked_for_.store(taking + 1, std::memory_order_relaxed);
        }
      } else if (!start_reader()) {
        return;
      }
    }
    set_readers_taking_work(taking + 1);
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
  publish_scored(last, ticket);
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
  const std::uint64_t work = next_work_++;
  work_slot& given = work_of(work);
  handed_in.work = work;
  given.ticket = ticket;
  set_stage(handed_in, handed_in_stage(ticket));
  set_stage(given, given_stage(work));
  if (next_work_ - next_wake_ >= policy_.wake_batch ||
      (!stage_waits_time_out && waited_for_.load(std::memory_order_seq_cst) == ticket)) {
    wake_handed_in();
  }
}

void read_ahead_scorer::wake_handed_in() noexcept {
  for (; next_wake_ != next_work_; ++next_wake_) {
    wake_sleepers(work_of(next_wake_));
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
    // producer need not wake a reader for every file it hands in; and it starts a reader asked for
    // and not yet started (the readers may all be held by their files): it has nothing else to do.
    // The wait is timed only where a long spin may follow it: with no spinning at all (more
    // threads than processors, the trees of many files), it would be two clock reads a wait for
    // nothing.
    const int spin_turns = spin_turns_.load(std::memory_order_relaxed);
    const bool may_spin_long = spin_turns != 0;
    const auto wait_began = may_spin_long ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const int turns_to_spin = may_spin_long && consumer_waits_were_short_ ? policy_.consumer_spin_turns : spin_turns;
    waited_for_.store(ticket, std::memory_order_seq_cst);
    do {
      start_reader_asked_for();
      for (std::uint64_t ahead = ticket; ahead != ticket + window_size; ++ahead) {
        slot& handed_in = slot_of(ahead);
        if (handed_in.stage.load(std::memory_order_seq_cst) == handed_in_stage(ahead)) {
          wake_sleepers(work_of(handed_in.work));
        }
      }
    } while (!wait_a_while_for_stage(oldest, wanted, turns_to_spin, policy_.consumer_longest_sleep));
    waited_for_.store(UINT64_MAX, std::memory_order_relaxed);
    consumer_waits_were_short_ =
        may_spin_long && std::chrono::steady_clock::now() - wait_began < policy_.short_consumer_wait;
  }
  // The item handed back keeps its storage for the producer to fill again; its folder goes now.
  item.file.folder.reset();
  item.failure = nullptr;
  item.is_end = oldest.is_end;
  std::swap(item.file, oldest.file);
  std::swap(item.failure, oldest.failure);
  set_stage(oldest, taken_stage(ticket));
  signal_progress(ticket);
}

bool read_ahead_scorer::take_oldest_left(taken_item& item, bool& was_scored) noexcept {
  if (next_take_ == next_hand_in_) return false;
  const std::uint64_t ticket = next_take_++;
  slot& oldest = slot_of(ticket);
  was_scored = oldest.stage.load(std::memory_order_acquire) == scored_stage(ticket);
  item.file.folder.reset();
  item.failure = nullptr;
  item.is_end = oldest.is_end;
  std::swap(item.file, oldest.file);
  std::swap(item.failure, oldest.failure);
  oldest.stage.store(taken_stage(ticket), std::memory_order_relaxed);
  return true;
}

taken_item read_ahead_scorer::take_oldest() noexcept {
  taken_item item;
  take_oldest(item);
  return item;
}

void read_ahead_scorer::stop_taking() noexcept {
  stopped_taking_.store(true, std::memory_order_seq_cst);
  signal_progress(UINT64_MAX);
}

// A consumer asleep on a file just scored is woken at once only where that matters: a producer
// that waits for the consumer or has handed in its end (nothing else moves the run on), or waits
// that cannot time out. Otherwise it wakes by itself within a while, and takes every file scored
// by then: a wake-up per file would cost more than the file's own read.
bool read_ahead_scorer::wakes_consumer(std::uint64_t ticket) const noexcept {
  if (!stage_waits_time_out) return true;
  return waited_for_.load(std::memory_order_seq_cst) == ticket && producer_waits_.load(std::memory_order_seq_cst);
}

// A reader and another holding a work number one window later can wait on the same work slot,
// so a wake-up wakes all its waiters. A file's folder is dropped as soon as it is read, unless
// the file is to be opened again, so that the folders the window holds are released early.
void read_ahead_scorer::run_reader(reader& self, unsigned reader_index, std::span<unsigned char> read_buffer) noexcept {
  while (wait_for_turn(reader_index)) {
    const std::uint64_t work = next_claim_.fetch_add(1, std::memory_order_relaxed);
    work_slot& given = work_of(work);
    if (!wait_for_work(given, given_stage(work))) break;
    const std::uint64_t ticket = given.ticket;
    slot& claimed = slot_of(ticket);
    claimed.file.reads_wait_for_device = reads_wait_for_device();
    self.activity.begin_work();
    try {
      step_(claimed.file, read_buffer);
    } catch (...) {
      claimed.failure = std::current_exception();
    }
    self.activity.end_work();
    if (claimed.file.result.waited_for_device) reads_that_waited_.fetch_add(1, std::memory_order_relaxed);
    if (!claimed.file.result.lacked_descriptors) claimed.file.folder.reset();
    files_scored_.fetch_add(1, std::memory_order_relaxed);
    set_stage(claimed, scored_stage(ticket));
    if (wakes_consumer(ticket)) wake_sleepers(claimed);
    start_reader_asked_for();
  }
  self.activity.mark_ended();
}

// A reader's wait until it may take work: false once the readers are stopped. It takes none
// while it waits, so every work number is held by a reader that takes work.
bool read_ahead_scorer::wait_for_turn(unsigned reader_index) noexcept {
  const auto is_stopped = [this] { return stopping_.load(std::memory_order_seq_cst); };
  wait_on_word_until(
      turns_, [&] { return readers_taking_.load(std::memory_order_seq_cst) > reader_index || is_stopped(); }, 0);
  return !is_stopped();
}

// A reader's wait for its work: false once the readers are stopped. The stop is set before every
// stage is changed, so a reader that has seen a stage from after the change sees the stop too.
bool read_ahead_scorer::wait_for_work(work_slot& claimed, std::uint32_t wanted) noexcept {
  const auto is_stopped = [this] { return stopping_.load(std::memory_order_seq_cst); };
  wait_on_word_until(
      claimed, [&] { return claimed.stage.load(std::memory_order_seq_cst) == wanted || is_stopped(); },
      spin_turns_.load(std::memory_order_relaxed));
  return !is_stopped();
}

}  // namespace queldrin
