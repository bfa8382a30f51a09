// SPDX-License-Identifier: Apache-2.0
// Scoring ahead on a few reader threads: one producer thread (the walk) hands files in in walk
// order, one consumer thread (the dialogue) takes them out in the same order, so the consumer sees
// exactly what scoring them one by one gives, while the opens and reads of a window of files
// overlap and every result is there as soon as it and all before it are ready.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "scoring/score.h"
#include "scoring/small_thread.h"

namespace queldrin {

// The readers a machine gets: one per processor the process may run on, at most eight, none when
// it may run on one only (a reader would only take turns with the walk).
unsigned reader_threads_for(unsigned usable_processors) noexcept;

// How many readers a pool may have and how many it starts with: the others are started by the
// producer, one at a time, as files queue up that no reader is free to take.
struct reader_counts {
  unsigned most = 0;        // at most eight are started
  unsigned at_start = 0;    // at least one where most is not zero
  unsigned processors = 0;  // the processors the process may use; 0: asked of the system
  // Once reads are seen to wait on the storage device, so many readers (at most 32, never
  // fewer than most): a reader that waits for the device takes no processor, and more reads in
  // flight at once keep the device busy. 0: most.
  unsigned most_while_reads_wait = 0;
};

// Whether this much memory can be had now; it is handed straight back.
bool has_memory_left(std::size_t size) noexcept;

// A thread that reads ahead (a reader, the walk's own) is started only while this much memory is
// left beside what it takes, so that the threads never take memory that the walk and the
// dialogue would go on to need: the C library grows its heap by at least 1 MiB at a time once it
// can no longer extend it in place, so less than that left would make the next small allocation
// fail where reading one by one would have had room.
inline constexpr std::size_t memory_left_per_thread = 2 << 20;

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
// - A reader claims its ticket with a relaxed increment: the claim only orders readers among
//   themselves; what the file holds reaches the reader through the stage's release and acquire.
// - A thread that waits spins a little, then counts itself in the slot's sleepers and sleeps on
//   the stage; a thread that changes a stage looks at the count after the change, both in one
//   total order (seq_cst), so either the sleeper sees the new stage or the changer sees the
//   sleeper and wakes it. A stage nobody sleeps on changes without a system call.
// - The consumer's sleep ends by itself after a while where the system's waits can time out, so a
//   reader wakes it only while the producer waits for the consumer or has handed in its end: the
//   producer states that before it looks whether the file the consumer waits for is scored, the
//   reader scores it before it looks at the statement, again in one total order, so one of them
//   wakes the consumer. Nothing waits on a missed wake-up for longer than that while.
// - The producer waits for a slot to be taken on a word of its own, which the consumer changes at
//   every take and when it stops taking: a stop changes no stage, and a sleeper on a stage would
//   not see it.
// - Readers asleep on a handed-in file are woken once per batch, before the producer waits, and
//   by the consumer each time its sleep ends (a while at most), for every file it may need next;
//   so a walk that stalls after handing a file in can never leave that file unread for longer than
//   that while. Where waits cannot time out, the producer wakes them at once for the file the
//   consumer waits for: the consumer states that ticket before it sleeps, and the producer looks at
//   it after handing in, again in one total order.
// - Readers are started by the producer only, after a hand-in that leaves more files in flight
//   than the readers can have in hand; the count of readers is the producer's own until it has
//   handed in its end.
class read_ahead_scorer {
 public:
  static constexpr std::size_t window_size = 64;

  // Starts readers.at_start readers, each with a buffer of its own; a reader whose buffer or thread
  // cannot be had, or that would leave too little memory for the rest of the run, is one the pool
  // does without (reader_count() says how many started).
  read_ahead_scorer(reader_counts readers, scoring_step step);
  // Precondition: the producer has handed in its end, or will hand in nothing more. Waits for the
  // files still being read; their results are dropped.
  ~read_ahead_scorer();
  read_ahead_scorer(const read_ahead_scorer&) = delete;
  read_ahead_scorer& operator=(const read_ahead_scorer&) = delete;

  // On the producer's side, or once the producer is done.
  unsigned reader_count() const noexcept { return static_cast<unsigned>(readers_.size()); }

  // The producer's side. hand_in waits while the window is full; it and wait_until_taken give
  // false once the consumer has stopped taking, and then the producer should stop.
  bool hand_in(file_to_score file) noexcept;
  // The same in two steps, so that a slot's storage is filled again in place rather than
  // allocated anew for every file: room_for_next waits for room and gives the slot's file to fill
  // (none once the consumer has stopped taking); hand_in_filled hands it in.
  file_to_score* room_for_next() noexcept;
  void hand_in_filled() noexcept;
  void hand_in_end(std::exception_ptr failure) noexcept;  // the last item
  bool wait_until_taken() noexcept;  // every item handed in is taken and its folder dropped

  // The consumer's side: waits for the oldest item; precondition: one is due (the end not taken).
  taken_item take_oldest() noexcept;
  // The same into item, whose storage (its previous file's) goes back to the slot for reuse.
  void take_oldest(taken_item& item) noexcept;
  void stop_taking() noexcept;  // takes nothing more: a waiting producer gives up

 private:
  struct alignas(64) slot {
    std::atomic<std::uint32_t> stage{0};
    std::atomic<std::uint32_t> sleepers{0};  // threads asleep until the stage changes
    bool is_end = false;   // the producer's last item: nothing to score
    bool stops_reader = false;  // no file: the reader that takes it ends
    std::exception_ptr failure;
    file_to_score file;
  };

  bool start_reader() noexcept;
  bool wakes_consumer(std::uint64_t ticket) const noexcept;
  void announce_producer_waits() noexcept;
  void run_reader(std::span<unsigned char> read_buffer) noexcept;
  slot& slot_of(std::uint64_t ticket) noexcept { return slots_[ticket % window_size]; }
  bool wait_for_room(std::uint64_t ticket, bool may_give_up) noexcept;
  bool wait_until_slot_taken(std::uint64_t ticket, bool may_give_up) noexcept;
  void signal_progress() noexcept;
  void publish(slot& handed_in, std::uint64_t ticket) noexcept;
  void wake_handed_in() noexcept;

  scoring_step step_;
  std::atomic<int> spin_turns_{0};  // no spinning once the readers may outnumber the processors
  unsigned processors_ = 1;
  unsigned most_readers_ = 0;
  unsigned most_while_reads_wait_ = 0;
  std::atomic<unsigned> reads_that_waited_{0};  // files whose reading took as long as a device's
  std::array<slot, window_size> slots_;
  std::uint64_t next_hand_in_ = 0;  // the producer's own
  std::uint64_t next_wake_ = 0;     // the producer's: the first ticket whose readers were not woken
  std::uint64_t next_take_ = 0;     // the consumer's own
  std::atomic<std::uint64_t> waited_for_{UINT64_MAX};  // the ticket the consumer sleeps for
  std::atomic<bool> stopped_taking_{false};
  std::atomic<bool> producer_waits_{false};  // for the consumer to take, or for good after its end
  bool ended_hand_in_ = false;  // the producer's own
  std::atomic<std::uint64_t> files_scored_{0};  // a count for the producer's growth rule only
  struct alignas(64) progress_word {
    std::atomic<std::uint32_t> stage{0};  // changed at every take and at a stop
    std::atomic<std::uint32_t> sleepers{0};
  } progress_;
  std::atomic<std::uint64_t> next_claim_{0};  // the next ticket a free reader takes
  std::vector<std::unique_ptr<unsigned char[]>> buffers_;
  std::vector<small_thread> readers_;
};

}  // namespace queldrin
