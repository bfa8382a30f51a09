// SPDX-License-Identifier: Apache-2.0
// The concurrent scan: the walk, the readers and listing ahead behind one source of scored files,
// which gives exactly what walking and scoring one file at a time gives, in the same order, raising
// the same failure at the same place, whichever way the files were read.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/policy.h"
#include "scoring/score.h"
#include "walk/walk.h"

namespace queldrin {

// Who owns what, phase by phase. The main thread is the dialogue's; "the walk" is the one walk of
// the run, which lives, with everything the threads touch, in one block that every thread keeps
// alive for as long as it runs.
//
// | phase            | the walk                        | files are scored by           | threads              |
// |------------------|---------------------------------|-------------------------------|----------------------|
// | one by one first | the main thread's               | the main thread, in its turn  | none                 |
// | hand-over        | passes to the walk's thread     | -                             | the walk's, 1 reader |
// | reading ahead    | the walk's thread's: it lists,  | the readers, a window of 64   | readers grow as      |
// |                  | types and hands in; helpers     | files ahead; the main thread  | readers_wanted says; |
// |                  | walk subfolders whole ahead     | takes them in walk order      | helpers as needed    |
// | a shortage       | descriptors: the walk lets the window empty and hands files in one at a time, |
// |                  | listings ahead dropped first. Memory (the walk's, the dialogue's; a reader's   |
// |                  | file is scored again here): the walk's thread stops where it stands, every     |
// |                  | thread ends and its buffer and stack are freed, the files left in the window   |
// |                  | are given out in order (scored here where no reader got to them), and the walk |
// |                  | goes back to the main thread                                                   |
// | one by one rest  | the main thread's               | the main thread, in its turn  | none left            |
// | the end          | every thread told to stop and woken; one that waits ends and is joined; one    |
// |                  | busy in the system (an open, a listing, a read) is left behind to end by       |
// |                  | itself, holding the block, so nothing it touches is freed under it             |
//
// The hand-over happens after policy.files_read_first files or policy.entries_walked_first entries,
// or at once after a file whose first read waited for the device; never where the policy allows no
// reader. A thread that cannot be had is one the scan does without; where the walk's thread cannot
// be had, the rest is one by one.
class scan_pipeline {
 public:
  // Raises "recursive_directory_iterator::recursive_directory_iterator" when the folder cannot be
  // listed.
  scan_pipeline(const native_path& target_folder, const scan_policy& policy, const selection_rules& rules = {});
  // The end: nothing the scan started holds it up.
  ~scan_pipeline();
  scan_pipeline(const scan_pipeline&) = delete;
  scan_pipeline& operator=(const scan_pipeline&) = delete;

  // The next selected file, scored, in walk order; null once the walk is over. The result stays
  // valid until the next call. Raises what scanning one by one raises there: a failed type or size
  // query, a failed advance of the walk, a path with no narrow form, memory that one by one needs.
  // With rules.keep_going, it may be called again after any of these but memory, and goes on with
  // the entry after the failure.
  const score_result* next_scored();

  // Where memory has run out outside the scan while its threads hold some: the walk's thread is
  // stopped where it stands and every thread ended and its memory freed; the files already handed
  // to the readers are then given out in their order (scored here where no reader got to them)
  // before the walk goes on here. False where no thread was running, so nothing was freed.
  bool make_room();

  // What the scan has started so far, for the tests: threads in all (the walk's, the readers, the
  // listing helpers), and whether it went back to one by one after a shortage of memory.
  unsigned threads_started() const noexcept;
  unsigned listing_helpers_started() const noexcept;
  bool went_back_to_one_by_one() const noexcept;

 private:
  struct shared_state;
  enum class phase { one_by_one_first, reading_ahead, draining, one_by_one_rest, ended };

  const score_result* next_one_by_one();
  // Entries enough walked one by one for the hand-over, where the policy allows a reader.
  bool has_walked_enough_to_hand_over() const noexcept;
  const score_result* next_read_ahead();
  const score_result* next_drained();
  const score_result* give_taken();
  bool start_reading_ahead();

  std::shared_ptr<shared_state> state_;
  phase phase_ = phase::one_by_one_first;
  std::int64_t files_given_ = 0;
  bool advance_first_ = false;  // one by one: the walk's current entry is done with
  bool went_back_ = false;
  bool threads_running_ = false;  // started, and not yet ended
  unsigned threads_started_ = 0;   // counted as they ended
  unsigned helpers_started_ = 0;
};

}  // namespace queldrin
