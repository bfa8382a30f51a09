// SPDX-License-Identifier: Apache-2.0
// Every number of the concurrent scan, each with its reason, in one struct that a test can set;
// and the rule by which the reader pool grows, as a pure function of what is in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace queldrin {

struct scan_policy {
  // The processors the run may use (affinity and CPU quota); 1 reads one by one on the main
  // thread, since a thread beside it would only take turns with it.
  unsigned processors = 1;
  // The run ends the process (the scanner's own): the threads' stacks and read buffers are left
  // for the system to take back with it as they are joined at the end, not let go one at a time
  // (thread_memory_at_join). Threads let go halfway for want of memory let go of theirs all the same.
  bool process_ends_with_run = false;

  // Files scored one by one before any thread is started, so that a run over a few files pays for
  // none; the walk and the readers then take over where it stands. A file whose first read waited
  // for the device ends this at once: reading ahead keeps several such reads in flight.
  std::int64_t files_read_first = 16;
  // Entries walked one by one before the threads are started whatever the files: a tree of many
  // folders and few selected files is mostly the walk's work, which the helpers share. A listing
  // entry takes well under a microsecond, so this is a millisecond or two of walking.
  std::int64_t entries_walked_first = 4096;

  // Readers: one per processor at most, and no more than this, while reads are served from the
  // cache (a reader then takes a processor, and more only contend for the same locks).
  unsigned most_readers = 8;
  // Readers started with the pool; the others are started as files queue up for them.
  unsigned readers_at_start = 1;
  // Once reads_that_wait files have had their first read wait for the device, this many readers
  // per reader allowed above, up to most_readers_while_reads_wait: a reader blocked on the device
  // takes no processor, and more reads in flight keep the device busy. Not while the dialogue
  // waits for a file asked for ahead (files_asked_for_ahead_per_folder): that file is on its way
  // already, as are those after it, and readers beyond most_readers then wait for their turn
  // without taking work: each one taking work costs the walk and the dialogue wake-ups, and takes
  // turns on the processors with the helpers that ask for the files.
  unsigned readers_per_processor_while_reads_wait = 4;
  unsigned most_readers_while_reads_wait = 32;
  unsigned reads_that_wait = 8;
  // Once this many files have had their first read wait for the device, every file after them is
  // read with the system's read-ahead off and its first bytes asked for at the open: the system
  // would read megabytes ahead of a file of which at most 50,001 bytes are read.
  unsigned reads_that_wait_before_exact_reads = 1;
  // Either holds only while at least one file in this many read so far had its first read wait: in
  // a tree read from the cache the system still drops a page now and then (a file's last page, say,
  // where memory is reclaimed in the background), and such a read alone says nothing of the rest.
  std::uint64_t files_read_per_read_that_waits = 16;
  // Files handed in and not yet scored, per reader, beyond which another reader is started: each
  // reader may be reading one file with the next one waiting for it.
  unsigned files_in_flight_per_reader = 2;
  // Threads that run beside the readers (the walk's and the dialogue's): where the readers and they
  // may outnumber the processors, nobody spins, since a spinning thread would only keep the one it
  // waits for off a processor.
  unsigned threads_beside_readers = 2;

  // Files handed in before the readers asleep on them are woken: a reader woken for one file finds
  // the next ones ready, so a walk that finds files quickly pays a wake-up per batch, not per file.
  std::uint64_t wake_batch = 32;
  // A file takes some microseconds to open and read, so a short spin usually sees its stage change;
  // only a thread that then sleeps costs the changer a wake-up call.
  int spin_turns = 100;
  // The dialogue's spin where its last wait for a result was shorter than short_consumer_wait,
  // about what a sleep and its wake-up cost the two threads here: a walk that lists a folder for
  // every file (a deep chain of folders) hands one in every 15 to 20 µs, and a dialogue that slept
  // for each made the deep tree up to 7% slower (the busier the machine, the more). About 90 µs
  // (3000 turns of some 30 ns on x86-64); after a longer wait it spins as the others do, so that a
  // walk slowed by wide folders costs little processor time in spins (with 100 µs for short, 2.6%
  // of the wide tree's samples were the dialogue's spins, against 1.6% with 30 and 0.4% with no
  // long spin).
  int consumer_spin_turns = 3000;
  std::chrono::microseconds short_consumer_wait{30};
  // The dialogue's longest sleep for the next result where the system's waits can time out; at its
  // end it wakes the readers of every file it may need next, so readers need not wake it for every
  // file. zero: it sleeps until woken (the tests run so, so that a lost wake-up hangs).
  std::chrono::microseconds consumer_longest_sleep{1000};

  // A helper walking ahead scores the files of each folder it walks that the system has cached, up
  // to this many: the walk hands them on scored and wakes no reader for them, so that in a tree of
  // many folders the helpers read theirs side by side as the walk takes them in turn, and a folder
  // whose files are all scored is closed as soon as it is listed. Once the walk waits for the
  // folder, and beyond this many, the readers score the rest side by side.
  std::size_t files_scored_ahead_per_folder = 256;
  // While reads wait for the device, it asks the device for the first bytes of each file it keeps
  // instead, so that many reads are in flight ahead of the readers, up to this many per folder:
  // a whole folder of the usual size, and not so many that the pages asked for could be reclaimed
  // before their readers come.
  std::size_t files_asked_for_ahead_per_folder = 256;
  // Walking ahead: each subfolder after the one the walk enters is walked whole by a helper, and
  // what may be selected there is kept for the walk; one that holds more than this is given back
  // and walked by the walk itself, so what a helper keeps stays small beside the walk's own needs.
  std::size_t most_items_per_folder_walked_ahead = 16384;
  // Subfolders walked ahead or waiting at most, each holding a descriptor per level being walked
  // and one per folder of what it kept.
  std::size_t most_folders_ahead = 64;
  // Names of a folder's listing looked through for subfolders each time, per folder ahead: the
  // look is made under the jobs' lock, so it stays short.
  std::size_t names_looked_at_per_folder_ahead = 2;
  // Helpers that walk ahead: one per processor beside the main thread and the walk's, since each
  // walks a subtree of its own with no lock inside it; none on two processors.
  unsigned most_listing_helpers = 64;
  unsigned threads_beside_listing_helpers = 2;

  // A thread is started only while this much memory is left beside what it takes, so the threads
  // never take memory that the walk and the dialogue would go on to need: the C library grows its
  // heap by at least 1 MiB at a time once it can no longer extend it in place.
  std::size_t memory_left_per_thread = 2 << 20;
};

// What the pool's growth rule looks at, each time a file is handed in.
struct work_in_flight {
  unsigned readers = 0;              // taking work now
  std::uint64_t files_unscored = 0;  // handed in and not yet scored
  unsigned reads_that_waited = 0;    // files whose first read waited for the device
  std::uint64_t files_read = 0;      // files scored so far
  bool consumer_waits_for_readers = false;  // the file it waits for is handed in, not yet scored
  bool consumer_waits_for_asked_file = false;  // and its first bytes were asked for ahead of its reader
};

// Whether reads wait for the device often enough to be read as from it: at least least_waits of
// them, and at least one in files_read_per_read_that_waits of the files read.
bool reads_wait_often(const scan_policy& policy, unsigned reads_that_waited, std::uint64_t files_read,
                      unsigned least_waits) noexcept;

// The most readers the policy allows, while reads are served from the cache or while they wait for
// the device: none on one processor.
unsigned most_readers_for(const scan_policy& policy, bool reads_wait) noexcept;

// How many readers should take work: one more than now where the files in flight outnumber what
// its readers can have in hand, the consumer waits for them and the policy allows another; the
// most the policy allows where more take work now; else as many as now. Where the consumer waits
// for the walk instead, another reader would only sleep between the files that come, and each
// file would cost a wake-up.
unsigned readers_wanted(const scan_policy& policy, const work_in_flight& now) noexcept;

// The helpers that walk ahead, for the processors the run may use.
unsigned listing_helpers_for(const scan_policy& policy) noexcept;

// Whether threads may spin in their waits with this many readers running.
bool may_spin(const scan_policy& policy, unsigned readers) noexcept;

}  // namespace queldrin
