// SPDX-License-Identifier: Apache-2.0
// Every number of the concurrent scan, each with its reason, in one struct that a test can set, and
// the rules that read them: how many workers, when reads count as waiting for the device, and
// what the folders listed so far are like.
#pragma once

#include <cstddef>
#include <cstdint>

namespace queldrin {

struct scan_policy {
  // The processors the run may use (affinity and CPU quota); 1 starts no worker, since a thread
  // beside the main thread would only take turns with it.
  unsigned processors = 1;
  // The run ends the process (the scanner's own): every worker is left behind at the end, waiting
  // or busy, for the system to end with it, not woken and joined one at a time.
  bool process_ends_with_run = false;

  // Workers beside the main thread, at most: past some 8 threads in all, the opens, closes and page
  // faults of one process wait for each other in the system (its descriptor table, its memory map).
  unsigned most_workers = 7;
  // While reads wait for the device (reads_wait_often), workers up to this many, whatever the
  // processors: a worker blocked on the device takes no processor, and more reads in flight keep
  // the device busy.
  unsigned most_workers_while_reads_wait = 32;
  // While the folders listed ahead hold this many names each on average, workers up to
  // most_workers_for_wide_folders: a long listing is the system's work on one folder, which more
  // threads share without the opens and closes that contend past some 8 threads.
  std::uint64_t names_per_wide_folder = 500;
  unsigned most_workers_for_wide_folders = 14;
  // While they hold fewer files that may be selected than one in folders_per_file_of_bare_folders,
  // workers up to most_workers_for_bare_folders: the run is then mostly listings, the system's work
  // on each folder, with one open and close a folder and none for files.
  std::uint64_t folders_per_file_of_bare_folders = 8;
  unsigned most_workers_for_bare_folders = 10;
  // Files and folders walked one by one before the first worker is started, so that a run over a
  // few of them pays for no thread: a thread's start costs about as much as scoring a small file.
  // A read that waited for the device costs far more than that: the first worker starts then.
  std::uint64_t work_before_first_worker = 16;
  // Selected files handed out and not yet given in walk order: enough that every worker has the
  // next ones at hand while the main thread waits for the oldest.
  std::size_t files_ahead = 256;
  // Jobs queued before the workers waiting for them are woken (and at once where the main thread is
  // to wait): a wake-up is a call to the system on both sides.
  unsigned jobs_per_wake = 16;
  // Turns of a spin (some 30 ns each) before a thread with nothing to do sleeps: a few tens of
  // microseconds, about what a sleep and its wake-up cost the two threads, and what a job takes.
  int spin_turns = 1000;
  // Subfolders listed ahead of the walk, at most, each holding a descriptor and its names: enough
  // that a tree of small folders keeps every worker listing, and that while reads wait for the
  // device the first bytes its listers ask for are far enough ahead of the walk's files. They hold
  // at most half the descriptors the process had left at the start, so that files keep theirs.
  std::size_t folders_ahead = 1024;
  // Of them, those of one folder at a time: the walk enters the subfolders of the deepest folder
  // first, and the later ones of a wide folder would hold slots that the nearer ones need.
  std::size_t folders_ahead_per_folder = 8;
  // The bytes that the folders and the files ahead may hold (names; paths): with the workers' own
  // stacks and buffers, what a run with workers may hold beyond the run one by one. The files' share
  // holds the whole window at the usual lengths of a path, and a few files at the longest (a path
  // thousands of characters long, deep down a chain), where a worker needs only the next one or two.
  std::size_t bytes_ahead = 4 << 20;
  std::size_t file_bytes_ahead = 256 << 10;
  // A worker is started only while this much memory is left beside what it takes, so the workers
  // never take memory that the walk and the dialogue would go on to need: the C library grows its
  // heap by at least 1 MiB at a time once it can no longer extend it in place.
  std::size_t memory_left_per_thread = 2 << 20;

  // Folders are listed ahead only where at least this much address space is left at the start:
  // what they hold is taken and given back among the walk's own memory, and under a tight limit the
  // holes it leaves could keep the walk from room it needs later. Files are still scored ahead.
  std::size_t address_space_for_listing_ahead = 64 << 20;

  // Once this many files have had their first read wait for the device, every later file is read
  // with the system's read-ahead off and its first bytes asked for at the open: the system would
  // read megabytes ahead of a file of which at most 50,001 bytes are read.
  unsigned reads_that_wait_before_exact_reads = 1;
  // That holds only while at least one file in this many read so far had its first read wait: in
  // a tree read from the cache the system still drops a page now and then, and such a read alone
  // says nothing of the rest.
  std::uint64_t files_read_per_read_that_waits = 16;
  // While reads wait for the device, the worker that lists a folder ahead asks for the first bytes
  // of its files, up to this many, where the platform can ask without waiting: the device then has
  // many more reads in flight than there are workers to wait for them, well ahead of the walk. A
  // whole folder of the usual size, and not so many that the system could take the pages back
  // before their reads come. 0 asks for none.
  std::size_t files_asked_for_ahead_per_folder = 256;
};

// What the folders listed ahead so far are like: wide (names_per_wide_folder names read each, or
// more, on average), else bare (fewer files that may be selected than one in
// folders_per_file_of_bare_folders), else usual; usual where none is listed yet.
enum class folder_kind : std::uint8_t { usual, wide, bare };
folder_kind kind_of_folders(const scan_policy& policy, std::uint64_t names_read, std::uint64_t files_kept,
                            std::uint64_t folders_listed) noexcept;

// The workers the policy allows, while reads are served from the cache or while they wait for the
// device, and for the kind of folders: none on one processor.
unsigned workers_for(const scan_policy& policy, bool reads_wait = false, folder_kind folders = folder_kind::usual) noexcept;

// Whether reads wait for the device often enough to be read as from it: at least
// reads_that_wait_before_exact_reads of them, and one in files_read_per_read_that_waits of the
// files read.
bool reads_wait_often(const scan_policy& policy, std::uint64_t reads_that_waited, std::uint64_t files_read) noexcept;

}  // namespace queldrin
