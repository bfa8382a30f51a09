// SPDX-License-Identifier: Apache-2.0
// Scoring ahead on a few reader threads: one producer thread (the walk) hands files in in walk
// order, one consumer thread (the dialogue) takes them out in the same order, so the consumer sees
// exactly what scoring them one by one gives, while the opens and reads of a window of files
// overlap and every result is there as soon as it and all before it are ready.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pipeline/policy.h"
#include "scoring/score.h"
#include "system/resources.h"
#include "system/small_thread.h"
#include "system/thread_activity.h"

namespace queldrin {

// How a reader scores one file: it must not touch anything but the file and the buffer, so that
// readers may run it at once for different files; what it raises is handed to the consumer.
using scoring_step = std::function<void(file_to_score& file, std::span<unsigned char> read_buffer)>;

// What the consumer takes for one ticket, in hand-in order: a scored file, or the end of the walk
// with what ended it (none for a walk that went to its end).
struct taken_item {
  bool is_end = false;
  std::exception_ptr failure;  // the walk's failure at the end, or what scoring this file raised
  file_to_score file;          // its folder dropped once read (kept only for a file to open again)
};

// The protocol, in one place. Every hand-over goes through a slot of the ring and its stage word:
// ticket t lives in slot t % window_size, whose stage is handed_in(t) once the producer has put
// the file there (a reader's from then on), scored(t) once a reader is done with it (the
// consumer's), and taken(t) once the consumer has moved it out (the producer's again, for ticket
// t + window_size). Only the thread whose turn the stage says touches the slot's item, and every
// change of stage is a release store seen by an acquire load, so no lock is taken per file.
// - Stages are 32-bit and wrap, tickets are 64-bit: the stages of one slot are 3t + 1, 3t + 2 and
//   3t + 3 modulo 2^32, distinct for the tickets that can share a slot at one time (they differ by
//   window_size, and 3 has an inverse modulo 2^32), and waiters only ever test for equality.
// - The window must be larger than the readers: every reader can then hold a ticket of its own and
//   the producer still have room, so a slow file never stops the others being read.
// - A file handed in to be read is also given a work number, in hand-in order, which lives in
//   work slot w % window_size with the ticket it names; its stage is given(w) once the ticket is
//   there. A file handed in scored already (by a helper ahead of the walk), a failure and the end
//   get no work number: the producer marks them scored itself, and no reader is woken for them.
//   A work slot is filled again only once the ticket it named has been taken, since a work number
//   a window later names a ticket at least a window later.
// - A reader claims its work number with a relaxed increment: the claim only orders readers among
//   themselves; what the file holds reaches the reader through the stages' release and acquire.
// - A thread that waits spins a little, then counts itself in the slot's sleepers and sleeps on
//   the stage; a thread that changes a stage looks at the count after the change, both in one
//   total order (seq_cst), so either the sleeper sees the new stage or the changer sees the
//   sleeper and wakes it. A stage nobody sleeps on changes without a system call.
// - The consumer's sleep ends by itself after the policy's longest sleep where the system's waits
//   can time out, so a reader wakes it only while the producer waits for the consumer or has
//   handed in its end: the producer states that before it looks whether the file the consumer waits
//   for is scored, the reader scores it before it looks at the statement, again in one total order,
//   so one of them wakes the consumer. The sleep's end only keeps markers timely while a walk
//   stalls: with no end at all (the tests' policy) the protocol alone never loses a wake-up.
// - The producer waits for a slot to be taken on a word of its own, which the consumer changes at
//   every take and when it stops taking: a stop changes no stage, and a sleeper on a stage would
//   not see it. A producer that finds the window full waits for room_waited_for slots, not one,
//   and states the ticket it waits for before it counts itself in; the consumer wakes it only at
//   a take of that ticket or later, or at the stop, looking after its take, in one total order.
// - Readers asleep on the work of a handed-in file are woken once per batch, before the producer
//   waits, and by the consumer each time its sleep ends (a while at most), for every file it may
//   need next; so a walk that stalls after handing a file in can never leave that file unread for
//   longer than that while. Where waits cannot time out, the producer wakes them at once for the
//   file the consumer waits for: the consumer states that ticket before it sleeps, and the producer
//   looks at it after handing in, again in one total order.
// - Readers are added after a hand-in, as readers_wanted (policy.h) says: while reads wait for the
//   device the producer starts each itself; otherwise it asks for one (a count that never goes
//   down), and a reader between two files or the consumer about to wait starts it, under the
//   readers' lock, tried without waiting (the owner ending the readers joins them under it). The
//   count of readers is written under that lock and read by the producer without it; its
//   descriptor budget counts the readers asked for as well, so a reader being started is never
//   missed. Of the readers, those started first take work, as many as the producer last said
//   (readers_taking_); the others wait on the turn word before they claim a work number, so every
//   work number is held by a reader that takes work. The producer changes that number before the
//   word, and the waiter counts itself in before it looks at the number, in one total order, as
//   for the stages.
// - The readers are ended by end_readers, once the producer has ended or been left behind: a stop
//   flag, then every work slot's stage turned to a value no reader waits for (its top bit
//   flipped) and the turn word changed, so every reader asleep wakes, sees the flag and ends
//   without a work number more. A reader busy with a file is left behind where the owner says so;
//   what it touches lives as long as keep_alive.
class read_ahead_scorer {
 public:
  static constexpr std::size_t window_size = 64;
  // The room a producer that finds the window full waits for: a quarter of it.
  static constexpr std::size_t room_waited_for = window_size / 4;

  explicit read_ahead_scorer(const scan_policy& policy, scoring_step step);
  // Precondition: end_readers has been called, or no reader was started.
  ~read_ahead_scorer();
  // Starts policy.readers_at_start readers, each with a buffer of its own, each holding keep_alive
  // for as long as it runs; a reader whose buffer or thread cannot be had, or that would leave too
  // little memory for the rest of the run, is one the pool does without (reader_count() says how
  // many started). Later readers hold keep_alive too.
  void start_readers(std::shared_ptr<const void> keep_alive);
  // Once the producer hands in no more: every reader told to stop and ended, and its buffer and
  // stack freed or left to the process's end, as memory says; with leave_busy_behind, a reader busy
  // with a file is left to end by itself.
  void end_readers(bool leave_busy_behind, thread_memory_at_join memory = thread_memory_at_join::let_go) noexcept;
  // Once the producer hands in no more: every reader told to stop and woken, none waited for, as
  // end_readers begins; an owner that ends other threads too tells them all before it waits for
  // any, so that their wake-ups overlap.
  void ask_readers_to_end() noexcept;
  // Before the producer hands anything in: every slot's paths take room for so many characters at
  // once, side by side, so that the window's storage is one run of the heap (freed, it leaves room
  // that larger blocks can use again, not holes scattered among them). Nothing where memory is short.
  void reserve_path_room(std::size_t characters) noexcept;
  // A read that waited for the device before the pool was made (one by one), counted as the
  // readers' own are.
  void count_read_that_waited() noexcept { reads_that_waited_.fetch_add(1, std::memory_order_relaxed); }
  bool any_read_waited() const noexcept { return reads_that_waited_.load(std::memory_order_relaxed) != 0; }
  read_ahead_scorer(const read_ahead_scorer&) = delete;
  read_ahead_scorer& operator=(const read_ahead_scorer&) = delete;

  // On the producer's side, or once the producer is done: the readers running, and all ever started.
  unsigned reader_count() const noexcept { return reader_count_.load(std::memory_order_acquire); }
  // On the producer's side: the readers that may hold a file open from now on, those running and
  // those it has asked the readers to start.
  unsigned readers_at_most() const noexcept {
    return std::max(reader_count(), readers_asked_for_.load(std::memory_order_relaxed));
  }
  unsigned readers_started() const noexcept { return readers_started_.load(std::memory_order_relaxed); }
  // The readers the pool may grow to, fixed once the readers have started.
  unsigned most_readers() const noexcept { return most_readers_; }

  // The producer's side. hand_in waits while the window is full; it and wait_until_taken give
  // false once the consumer has stopped taking, and then the producer should stop.
  bool hand_in(file_to_score file) noexcept;
  // The same in two steps, so that a slot's storage is filled again in place rather than
  // allocated anew for every file: room_for_next waits for room and gives the slot's file to fill
  // (none once the consumer has stopped taking); hand_in_filled hands it in.
  file_to_score* room_for_next() noexcept;
  // Whether room_for_next would wait now: every slot holds an item the consumer has not taken.
  bool window_is_full() const noexcept;
  void hand_in_filled() noexcept;
  // The same for a file whose result is filled in already: it goes to the consumer as it is.
  void hand_in_scored() noexcept;
  // Whether reads wait for the device often enough to be read as from it (policy.h), by what
  // the readers have met so far; on any thread.
  bool reads_wait_for_device() const noexcept;
  void hand_in_end(std::exception_ptr failure) noexcept;  // the last item
  // A failure met at its place in the walk, taken like a file that raised it; false once the
  // consumer has stopped taking.
  bool hand_in_failure(std::exception_ptr failure) noexcept;
  bool wait_until_taken() noexcept;  // every item handed in is taken and its folder dropped

  // The consumer's side: waits for the oldest item; precondition: one is due (the end not taken).
  taken_item take_oldest() noexcept;
  // The same into item, whose storage (its previous file's) goes back to the slot for reuse.
  void take_oldest(taken_item& item) noexcept;
  void stop_taking() noexcept;  // takes nothing more: a waiting producer gives up
  // Once the producer has ended and end_readers(false) has ended every reader: the oldest item left
  // in the window, whether or not a reader got to score it (was_scored); false once none is left.
  bool take_oldest_left(taken_item& item, bool& was_scored) noexcept;

 private:
  struct alignas(64) slot {
    std::atomic<std::uint32_t> stage{0};
    std::atomic<std::uint32_t> sleepers{0};  // threads asleep until the stage changes
    bool is_end = false;   // the producer's last item: nothing to score
    std::uint64_t work = 0;  // a file handed in to be read: its work number
    // The file's first bytes were asked for ahead of its reader: set and read by the producer only,
    // never by the consumer that takes the file.
    bool is_asked_for = false;
    std::exception_ptr failure;
    file_to_score file;
  };

  struct alignas(64) work_slot {
    std::atomic<std::uint32_t> stage{0};
    std::atomic<std::uint32_t> sleepers{0};  // readers asleep until the stage changes
    std::uint64_t ticket = 0;
  };

  struct reader {
    small_thread thread;
    thread_activity activity;
    mapped_pages buffer;  // page-aligned, which the system copies file data into fastest
  };

  bool start_reader() noexcept;
  bool start_reader_holding_lock() noexcept;
  void start_reader_asked_for() noexcept;
  void set_readers_taking_work(unsigned readers) noexcept;
  bool wait_for_turn(unsigned reader_index) noexcept;
  bool wait_for_work(work_slot& claimed, std::uint32_t wanted) noexcept;
  void publish_scored(slot& handed_in, std::uint64_t ticket) noexcept;
  bool wakes_consumer(std::uint64_t ticket) const noexcept;
  void announce_producer_waits() noexcept;
  void run_reader(reader& self, unsigned reader_index, std::span<unsigned char> read_buffer) noexcept;
  slot& slot_of(std::uint64_t ticket) noexcept { return slots_[ticket % window_size]; }
  // On the producer's side: whether the consumer has taken the ticket, so that its slot is free.
  bool is_taken(std::uint64_t ticket) const noexcept;
  work_slot& work_of(std::uint64_t work) noexcept { return work_[work % window_size]; }
  bool wait_for_room(std::uint64_t ticket, bool may_give_up) noexcept;
  bool wait_until_slot_taken(std::uint64_t ticket, bool may_give_up) noexcept;
  void signal_progress(std::uint64_t ticket_taken) noexcept;
  void publish(slot& handed_in, std::uint64_t ticket) noexcept;
  void wake_handed_in() noexcept;

  scan_policy policy_;
  scoring_step step_;
  std::weak_ptr<const void> keep_alive_;  // weak: it is what holds this
  std::atomic<int> spin_turns_{0};  // no spinning once the readers may outnumber the processors
  unsigned most_readers_ = 0;  // the room reserved for readers, fewer than the window's slots
  bool may_start_readers_ = true;  // false once one could not start
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> reads_that_waited_{0};  // files whose reading took as long as a device's
  std::array<slot, window_size> slots_;
  std::array<work_slot, window_size> work_;
  std::uint64_t next_hand_in_ = 0;  // the producer's own
  std::uint64_t next_work_ = 0;     // the producer's own
  std::uint64_t next_wake_ = 0;     // the producer's: the first work number whose reader was not woken
  std::uint64_t next_take_ = 0;     // the consumer's own
  bool consumer_waits_were_short_ = false;  // the consumer's own: its last wait was short
  std::atomic<std::uint64_t> waited_for_{UINT64_MAX};  // the ticket the consumer sleeps for
  std::atomic<bool> stopped_taking_{false};
  std::atomic<bool> producer_waits_{false};  // for the consumer to take, or for good after its end
  bool ended_hand_in_ = false;  // the producer's own
  std::atomic<std::uint64_t> files_scored_{0};  // a count for the producer's growth rule only
  // A word that threads sleep on, apart from the slots.
  struct alignas(64) wait_word {
    std::atomic<std::uint32_t> stage{0};
    std::atomic<std::uint32_t> sleepers{0};
  };
  wait_word progress_;  // changed at every take and at a stop
  std::atomic<std::uint64_t> producer_awaits_{UINT64_MAX};  // the ticket it waits to see taken
  std::atomic<std::uint64_t> next_claim_{0};  // the next work number a free reader takes
  // Readers started in this order take work while their place is below readers_taking_; the others
  // wait on the turn word, which changes whenever that number grows and at the stop, so that a
  // reader the run does not need costs nobody a wake-up.
  std::atomic<unsigned> readers_taking_{0};  // changed by the producer only
  wait_word turns_;
  // Changed as readers are started (by the producer, or by a reader it asked to) and by the owner
  // as it ends them, which can happen at once where a producer left behind goes on: a lock for the
  // few times either happens.
  std::mutex readers_guard_;
  std::vector<std::unique_ptr<reader>> readers_;
  std::atomic<unsigned> reader_count_{0};  // readers_'s size, read without the lock
  std::atomic<unsigned> readers_started_{0};  // changed under the lock, read on any thread
  // While reads are served from the cache, the producer asks for another reader rather than start
  // it itself: a thread's start takes the starter some tens of microseconds, which on the
  // producer's thread hold up every file after it, while a reader between two files or the
  // consumer about to wait holds up none. Reads that wait for the device leave readers blocked for
  // long: the producer starts them.
  std::atomic<unsigned> readers_asked_for_{0};
};

}  // namespace queldrin
