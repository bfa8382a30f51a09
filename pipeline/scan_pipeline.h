// SPDX-License-Identifier: Apache-2.0
// The concurrent scan: the main thread walks and gives out every selected file, scored, in walk
// order; a pool of workers scores the files and lists the folders ahead of it. It gives exactly
// what walking and scoring one file at a time gives, raising the same failure at the same place.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/policy.h"
#include "scoring/score.h"
#include "walk/walk.h"

namespace queldrin {

// The one flow, and who owns what:
// - The main thread owns the walk and everything given out. It hands out jobs in walk order: each
//   selected file, as it is walked, to be scored; each subfolder the walk will enter soon, to be
//   listed (opened, its names read), which then offers its own first subfolders; the next read of
//   a listing, where the walk needs it while files are out; and the folders the walk has left, to
//   be closed, with the listings it has entered. Listings are taken in walk order and before
//   files, files first come, first served; a worker that lists a folder lists its first subfolder
//   next. A job is queued, then running (on a worker, or on the main thread), then done; only the
//   thread that runs it touches what it works on, from when it takes it to done.
//   While reads wait for the device, a worker that has listed a folder asks for the first bytes
//   of its files once the listing is done, holding its own copy of their names and the folder.
// - Files are given out from a window of policy.files_ahead in walk order: the oldest once it is
//   done. The main thread runs the oldest file itself where no worker has taken it, and the job
//   of a listing where no file is out, so that with no worker at all the run is one by one: the
//   same calls in the same order. While files are out, it asks the system for nothing that may
//   wait for a device (opening a folder, reading a listing): a worker does that, and the main
//   thread gives out every file done meanwhile.
// - One lock (`core::lock`) guards the queues, the listing slots and what they hold in all, what
//   each worker is doing, and the stop. A job's state is a word of its own, changed only by the
//   thread whose turn it says, and from queued to running by a claim that one thread alone wins;
//   every change is checked in Debug and sanitizer builds. One condition wakes the workers, one
//   the main thread; each spins a few tens of microseconds before it sleeps, and the lock is tried
//   a while before its taker sleeps.
// - Bounds: the window, policy.folders_ahead listings and policy.bytes_ahead bytes of paths and
//   names; one descriptor per worker and per listing ahead, beside the walk's own, and only while
//   the descriptors the process had left at the start hold them all (the listings at most half
//   of them); else files are scored one at a time here, with nothing ahead, as one by one. A
//   folder or file not opened for want of a descriptor is opened again once everything ahead is
//   let go. Under a tight address-space limit nothing is listed ahead.
// - A shortage of memory stops the pool: every worker is joined, everything ahead let go, and
//   the jobs left are the main thread's, one by one. At the end, the workers are told to stop; one
//   that waits is joined, one busy in the system is left behind to end by itself, holding the
//   state it touches; where the process ends with the run, every one is left behind.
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

  // Where memory has run out outside the scan while its workers hold some: every worker is ended
  // and its memory freed, and everything listed ahead let go; the rest is one by one. False where
  // no worker was running, so nothing was freed.
  bool make_room();

  // What the scan has done so far, for the tests: workers started, folders listed ahead, and
  // whether it went back to one by one after a shortage of memory.
  unsigned threads_started() const noexcept;
  std::uint64_t folders_listed_ahead() const noexcept;
  bool went_back_to_one_by_one() const noexcept;

  struct core;

 private:
  std::shared_ptr<core> core_;
};

}  // namespace queldrin
