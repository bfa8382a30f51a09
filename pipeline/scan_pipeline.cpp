// SPDX-License-Identifier: Apache-2.0
// The concurrent scan's core: the jobs, the pool of workers that runs them, and the main thread's
// walk that hands them out and gives the files out in walk order (the flow is stated in
// scan_pipeline.h).
#include "pipeline/scan_pipeline.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "system/resources.h"
#include "system/small_thread.h"
#include "system/spin.h"
#include "system/thread_annotations.h"

namespace queldrin {
namespace {

// A job's life: unused (its slot free), queued, running on one thread, done; then unused again.
enum class job_state : std::uint8_t { unused, queued, running, done };

// What a listing job is for: a subfolder to open and read the first names of, a listing to read
// on, or folders the walk has left to let go of (and close, where nothing else holds them).
enum class listing_job_kind : std::uint8_t { list_subfolder, read_on, let_go };

// An upper bound of what a folder listed ahead holds before it is done (a full buffer of names),
// counted against the bytes ahead until it is done and its own size is known.
constexpr std::size_t bytes_of_a_listing_not_yet_done = 33 * 1024;

// What a file's paths hold, and what a path of so many characters may come to hold (its storage
// grows by up to four times its length, so that a deeper path seldom needs room anew).
std::size_t path_bytes_of(const file_to_score& file) noexcept {
  return (file.path.capacity() + 1) * sizeof(native_char) + file.result.narrow_path.capacity() + 1;
}
std::size_t path_bytes_for(std::size_t characters) noexcept {
  return 4 * (characters + 1) * (sizeof(native_char) + 1);
}

// A path this long has its storage let go as its file is given out, so that the window's storage
// stays a few times the paths it holds now.
constexpr std::size_t longest_path_kept = 1024;

}  // namespace

// Everything a worker touches, kept alive by each worker for as long as it runs.
struct scan_pipeline::core : std::enable_shared_from_this<scan_pipeline::core> {
  core(const native_path& target_folder, const scan_policy& scan_policy, const selection_rules& selection)
      : policy(scan_policy),
        rules(selection),
        walk(target_folder, selection, recursive_directory_iterator::yielded::entries_that_may_be_selected),
        files(std::max<std::size_t>(policy.files_ahead, 1)),
        listings(policy.folders_ahead + 2),
        file_states(std::make_unique<std::atomic<job_state>[]>(files.size())),
        listing_states(std::make_unique<std::atomic<job_state>[]>(policy.folders_ahead + 2)) {}

  // A selected file, or a failure of the walk in its place.
  struct file_job {
    file_to_score file;
    std::exception_ptr failure;  // what scoring it raised, or the walk's failure
    bool ran_out_of_memory = false;
    bool main_thread_only = false;  // scored here, one at a time: descriptors are short
    std::size_t bytes_counted = 0;  // against the bytes of paths ahead
  };
  struct listing_job {
    listing_job_kind kind = listing_job_kind::list_subfolder;
    std::shared_ptr<folder_listed_ahead> listed;
    std::shared_ptr<const open_folder> read_on;
    std::size_t bytes_counted = 0;  // against the bytes ahead: a full buffer, then what it holds once done
    std::vector<std::shared_ptr<const open_folder>> folders_left;
    std::vector<std::shared_ptr<folder_listed_ahead>> listings_left;
  };
  struct job_ref {
    bool is_file;
    std::size_t index;  // a file's hand-out number, or a listing's slot
  };
  // What a step of the walk came to: it stepped, or it waits for the oldest file out, or for that
  // and a listing.
  struct step_outcome {
    bool stepped = true;
    std::optional<std::size_t> listing_awaited{};
  };

  // Fixed from the start.
  const scan_policy policy;
  const selection_rules rules;

  // The main thread's alone.
  recursive_directory_iterator walk;
  std::optional<listing_room> main_room;
  std::uint64_t files_handed_out = 0;  // hand-out numbers: file n is in files[n % size]
  std::uint64_t files_given = 0;       // the oldest not yet given out is files_given
  bool is_given_pending = false;       // files_given - 1 was given out and is still read by the caller
  bool walk_is_over = false;
  bool advance_next = false;  // the walk's current entry is done with
  std::size_t descriptor_room_at_start = 0;
  std::atomic<std::size_t> file_bytes_ahead{0};  // changed by the main thread only
  std::size_t read_on_slot = 0;               // the one slot for reading on
  std::size_t let_go_slot = 0;                // the one slot for folders to let go of
  std::vector<std::shared_ptr<const open_folder>> folders_left;  // not yet handed to it
  std::vector<std::shared_ptr<folder_listed_ahead>> listings_left;  // entered or passed over: with them
  std::vector<std::size_t> slots_let_go;  // not yet given back
  unsigned workers_started = 0;
  std::uint64_t folders_entered = 0;
  std::size_t offers_short_of_slots = 0;  // since the last look for slots let go
  std::vector<job_ref> jobs_to_publish;  // queued, and not yet where a worker looks
  bool pool_is_closed = false;  // after a shortage of memory: no worker again
  bool lists_ahead = false;     // workers list folders ahead, not only score files
  bool went_back = false;
  std::vector<small_thread> workers;

  // Read and written only by the thread whose turn the job's state says: the main thread while it
  // is unused or done, the thread that runs it while running; queued, nobody. A state is changed
  // by its owner (asserted), but queued to running by a claim that one thread alone wins.
  std::vector<file_job> files;
  std::vector<listing_job> listings;
  std::unique_ptr<std::atomic<job_state>[]> file_states;
  std::unique_ptr<std::atomic<job_state>[]> listing_states;
  // What the listings ahead have read, for the workers' number: changed under the lock, read anywhere.
  std::atomic<std::uint64_t> names_listed_ahead{0};
  std::atomic<std::uint64_t> files_listed_ahead{0};
  std::atomic<std::uint64_t> folders_listed_ahead_done{0};
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> reads_that_waited{0};
  // Set while the main thread waits, in one total order with the states that it waits on: either
  // it sees the state a worker stored, or the worker sees it waiting and wakes it, under the lock.
  std::atomic<bool> main_is_waiting{false};
  // Changed at every publication and at the stop, for a worker that spins before it sleeps.
  std::atomic<std::uint64_t> publications{0};
  // Workers in their spin: one of them takes what is published, and nobody need be woken.
  std::atomic<unsigned> workers_spinning{0};

  annotated_mutex lock;
  std::condition_variable work_queued;    // a worker waits for a job or the stop
  std::condition_variable main_may_go_on;  // the main thread waits for a job to be done
  std::deque<job_ref> files_queued GUARDED_BY(lock);
  // The listings queued, the first in walk order on top: workers list what the walk needs next.
  struct queued_listing {
    walk_place place;  // a copy: what orders the queue never holds the folder listed
    // Its key, which orders most entries with no look at the places: every worker's turn at the
    // queue would otherwise fetch a place made on another thread at each step of the heap.
    walk_place::order_key key;
    std::size_t slot = 0;
    std::uint64_t use = 0;  // of the slot: an entry of an earlier use is passed over
  };
  struct comes_later {
    bool operator()(const queued_listing& a, const queued_listing& b) const noexcept {
      if (const std::optional<bool> by_key = walk_place::comes_after_by_key(a.key, b.key)) return *by_key;
      return a.place.comes_after(b.place);
    }
  };
  std::vector<queued_listing> listings_queued GUARDED_BY(lock);
  // The listing slots but those for reading on and letting go: which are free, how often each was
  // used, what they hold in all (a listing not yet done counted as a full buffer).
  std::vector<std::size_t> free_listing_slots GUARDED_BY(lock);
  std::vector<std::uint64_t> slot_uses GUARDED_BY(lock);
  std::atomic<std::size_t> listings_ahead{0};  // slots in use: changed under the lock, read anywhere
  std::size_t listing_bytes_ahead GUARDED_BY(lock) = 0;
  std::uint64_t folders_listed GUARDED_BY(lock) = 0;
  std::atomic<std::size_t> workers_running{0};  // changed by the main thread only
  std::optional<std::size_t> urgent_listing GUARDED_BY(lock);  // the main thread waits for it
  bool is_let_go_published GUARDED_BY(lock) = false;  // folders left to close, where workers look
  std::deque<bool> worker_is_busy GUARDED_BY(lock);
  unsigned workers_waiting GUARDED_BY(lock) = 0;
  bool is_stopping GUARDED_BY(lock) = false;

  file_job& file_at(std::uint64_t number) { return files[number % files.size()]; }

  std::atomic<job_state>& state_of(job_ref job) noexcept {
    return job.is_file ? file_states[job.index % files.size()] : listing_states[job.index];
  }
  job_state state(job_ref job) noexcept { return state_of(job).load(std::memory_order_seq_cst); }
  void change(job_ref job, job_state from, job_state to) noexcept {
    assert(state(job) == from && "a job's state changed out of turn");
    static_cast<void>(from);
    state_of(job).store(to, std::memory_order_seq_cst);
  }
  // Queued to running, for the one thread that wins it.
  bool claim(job_ref job) noexcept {
    job_state queued = job_state::queued;
    return state_of(job).compare_exchange_strong(queued, job_state::running, std::memory_order_seq_cst);
  }

  // The first bytes a worker asks for, of the files of a folder it has just listed: asked for once
  // the listing is done and its first subfolder left to the other workers, so that a chain of
  // folders waits for no ask.
  struct first_bytes_to_ask {
    std::shared_ptr<const open_folder> folder;
    std::vector<native_path> names;
  };
  // Both kinds of job, on whichever thread runs them (the first bytes are asked for on a worker).
  void run(job_ref job, std::span<unsigned char> buffer, listing_room& room,
           first_bytes_to_ask* asks = nullptr) noexcept;
  void note_first_bytes_to_ask(const folder_listed_ahead& listed, first_bytes_to_ask& asks) noexcept;
  struct taken_job {
    std::optional<job_ref> job;
    bool is_stopping = false;
  };
  taken_job finish(job_ref job, std::optional<std::size_t> worker = std::nullopt, bool takes_next = true)
      EXCLUDES(lock);
  std::optional<std::size_t> queue_subfolders_of(listing_job& listing, bool lister_takes_first, bool& wakes_a_worker)
      REQUIRES(lock);
  // Whether work just queued needs a waiting worker woken: one in its spin would take it anyway.
  bool is_a_wake_needed() REQUIRES(lock) {
    return workers_waiting > 0 && workers_spinning.load(std::memory_order_seq_cst) == 0;
  }
  taken_job take_job_holding(std::size_t worker, std::optional<std::size_t> first_subfolder = std::nullopt)
      REQUIRES(lock);
  void work(std::size_t worker, std::shared_ptr<core> keep_alive) EXCLUDES(lock);
  std::optional<job_ref> next_job_for_worker(std::optional<std::size_t> first_subfolder) REQUIRES(lock);
  std::optional<job_ref> next_file_queued() REQUIRES(lock);
  std::optional<job_ref> next_listing_queued() REQUIRES(lock);
  void push_listing(std::size_t slot) REQUIRES(lock) {
    const walk_place& place = listings[slot].listed->place();
    listings_queued.push_back({.place = place, .key = place.key(), .slot = slot, .use = slot_uses[slot]});
    std::push_heap(listings_queued.begin(), listings_queued.end(), comes_later{});
  }
  taken_job take_job(std::size_t worker, bool may_sleep) EXCLUDES(lock);
  void publish(bool is_anything_new = false) EXCLUDES(lock);

  // The main thread's side.
  void queue(job_ref job) EXCLUDES(lock);
  void queue_urgent(std::size_t listing) EXCLUDES(lock);
  void make_urgent(std::size_t listing) EXCLUDES(lock);
  bool run_here_if_queued(job_ref job) EXCLUDES(lock);
  bool is_done(job_ref job) EXCLUDES(lock);
  void wait_until_not_running(job_ref job) EXCLUDES(lock);
  void wait_for_oldest_or(std::optional<std::size_t> listing) EXCLUDES(lock);
  template <typename Condition>
  void sleep_until(const Condition& may_go_on) EXCLUDES(lock);
  bool fits_descriptors(std::size_t listings, std::size_t extra) const noexcept;
  bool take_slot_for_holding(const std::shared_ptr<folder_listed_ahead>& listed) REQUIRES(lock);
  void start_worker();
  void settle_everything_ahead();
  void let_go_of_listings_done_with();
  bool let_go_if_done_with(std::size_t slot);
  void give_slots_back() EXCLUDES(lock);
  void offer_subfolders();
  bool has_workers() const noexcept { return !workers.empty(); }
  // Whether reads wait for the device often enough, from what the workers and the main thread have
  // read so far.
  bool reads_wait_now() const noexcept {
    return reads_wait_often(policy, reads_that_waited.load(std::memory_order_relaxed),
                            files_read.load(std::memory_order_relaxed));
  }
  // The oldest file out, still queued, is the main thread's to run: it is for no worker, or no
  // worker is in its spin to take it at once (one woken would take a wake-up's time).
  bool is_oldest_the_main_threads() noexcept {
    if (files_given == files_handed_out || state({true, files_given}) != job_state::queued) return false;
    return file_at(files_given).main_thread_only || workers_spinning.load(std::memory_order_seq_cst) == 0;
  }
  // Files are scored here one at a time, with nothing ahead, without workers or descriptors for them.
  bool is_one_at_a_time() noexcept {
    return !has_workers() || !fits_descriptors(listings_ahead.load(std::memory_order_relaxed), 1);
  }

  bool has_room_to_hand_in(const directory_entry& entry);
  void hand_in_current_entry();
  void keep_failure_in_its_place();
  std::optional<step_outcome> wait_before(const next_system_call& call);
  step_outcome step_walk();
  void make_room_for_rest();
  const score_result* give_oldest();
  // Every worker told to stop; at the end of the run one busy (or any, where the process ends
  // with it) is left behind, else joined.
  void stop_workers(bool is_the_end) EXCLUDES(lock);
  std::vector<char> busy_at_the_stop;  // one per worker, taken before it starts
  void let_go_of_long_path();
  template <typename Left>
  void hand_on_left(std::vector<Left>& batch, Left&& left) noexcept;
  void hand_on_what_is_left() noexcept;
  void let_go_of_folders_left_here();
  void let_go_of_what_is_held_here() noexcept EXCLUDES(lock);
};

void scan_pipeline::core::run(job_ref job, std::span<unsigned char> buffer, listing_room& room,
                              first_bytes_to_ask* asks) noexcept {
  if (!job.is_file) {
    listing_job& listing = listings[job.index];
    if (listing.kind == listing_job_kind::read_on) {
      read_names_ahead(*listing.read_on, room);
      return;
    }
    if (listing.kind == listing_job_kind::let_go) {
      listing.folders_left.clear();
      listing.listings_left.clear();
      return;
    }
    listing.listed->list(room);
    if (asks != nullptr && can_ask_for_first_bytes() && reads_wait_now()) {
      note_first_bytes_to_ask(*listing.listed, *asks);
    }
    // Its first subfolders, to be listed ahead in turn as slots allow (finish gives them theirs).
    try {
      listing.listed->offer_subfolders(policy.folders_ahead_per_folder,
                                       [](const std::shared_ptr<folder_listed_ahead>&) { return true; });
    } catch (const std::bad_alloc&) {
      listing.listed->let_go_of_subfolders_from(0);  // the walk offers them itself as it enters it
    }
    return;
  }
  file_job& each = file_at(job.index);
  try {
    if (buffer.empty()) {
      score_prepared_file(each.file);
    } else {
      score_prepared_file(each.file, buffer);
    }
  } catch (const std::bad_alloc&) {
    each.ran_out_of_memory = true;
  } catch (...) {
    each.failure = std::current_exception();
  }
  // Its folder's descriptor goes now, unless it is to be scored again.
  if (!each.ran_out_of_memory && !each.file.result.lacked_descriptors) each.file.folder.reset();
}

// While reads wait for the device, the files of a folder listed ahead have their first bytes
// asked for by its lister: their reads are then in flight long before the walk hands the files
// out, many more of them than there are workers. Without the memory for their names, none.
void scan_pipeline::core::note_first_bytes_to_ask(const folder_listed_ahead& listed,
                                                  first_bytes_to_ask& asks) noexcept {
  try {
    listed.for_each_file_listed(policy.files_asked_for_ahead_per_folder,
                                [&](native_view name) { asks.names.emplace_back(name); });
    if (!asks.names.empty()) asks.folder = listed.opened();
  } catch (const std::bad_alloc&) {
    asks = {};
  }
}

// One lock for all a job's ends: its state, what a listing holds and the subfolders it offers,
// the main thread woken where it waits, and the worker's next job.
scan_pipeline::core::taken_job scan_pipeline::core::finish(job_ref job, std::optional<std::size_t> worker,
                                                           bool takes_next) {
  if (job.is_file) {
    files_read.fetch_add(1, std::memory_order_relaxed);
    if (file_at(job.index).file.result.waited_for_device) reads_that_waited.fetch_add(1, std::memory_order_relaxed);
  }
  bool wakes_a_worker = false;
  bool wakes_main = false;
  taken_job next;
  {
    holding held(lock);
    std::optional<std::size_t> first_subfolder;
    if (!job.is_file && listings[job.index].kind == listing_job_kind::list_subfolder) {
      first_subfolder = queue_subfolders_of(listings[job.index], worker && takes_next, wakes_a_worker);
    }
    change(job, job_state::running, job_state::done);
    wakes_main = main_is_waiting.load(std::memory_order_seq_cst);
    if (worker && takes_next) next = take_job_holding(*worker, first_subfolder);
  }
  // Woken after the lock is let go, so that nobody waits for it meanwhile: the main thread waits
  // on the condition already, since it tests the states under the lock before it waits.
  if (wakes_main) main_may_go_on.notify_one();
  if (wakes_a_worker) work_queued.notify_one();
  return next;
}

// A listing done: what it holds counted, and a slot for each subfolder it offers while slots,
// bytes and descriptors allow (the rest is the walk's to offer). The slot of the first, if any, and
// whether a worker is to be woken: the other workers are told only of what the one that listed it
// leaves them, where it goes on with the first itself.
std::optional<std::size_t> scan_pipeline::core::queue_subfolders_of(listing_job& listing, bool lister_takes_first,
                                                                    bool& wakes_a_worker) {
  folder_listed_ahead& listed = *listing.listed;
  names_listed_ahead.fetch_add(listed.names_read(), std::memory_order_relaxed);
  files_listed_ahead.fetch_add(listed.files_kept(), std::memory_order_relaxed);
  folders_listed_ahead_done.fetch_add(1, std::memory_order_relaxed);
  const std::size_t bytes = listed.bytes_held();
  listing_bytes_ahead = listing_bytes_ahead - listing.bytes_counted + bytes;
  listing.bytes_counted = bytes;
  std::size_t queued = 0;
  std::optional<std::size_t> first_slot;
  for (const std::shared_ptr<folder_listed_ahead>& subfolder : listed.subfolders_offered()) {
    if (!take_slot_for_holding(subfolder)) break;
    if (queued++ == 0) first_slot = subfolder->slot;
  }
  listed.let_go_of_subfolders_from(queued);
  if (queued > (lister_takes_first ? 1U : 0U)) {
    publications.fetch_add(1, std::memory_order_release);
    wakes_a_worker = is_a_wake_needed();
  }
  return first_slot;
}

// The listing the main thread waits for, then the listings in walk order, then the oldest file; a
// job the main thread has run itself meanwhile is passed over. Listings come before files: a
// listing feeds the walk, which hands out the files, and while reads wait for the device every
// worker may be in a read when the walk needs its next folder; the main thread scores the oldest
// file itself where no worker is free for it.
std::optional<scan_pipeline::core::job_ref> scan_pipeline::core::next_job_for_worker(
    std::optional<std::size_t> first_subfolder) {
  if (urgent_listing) {
    const job_ref job{false, *std::exchange(urgent_listing, std::nullopt)};
    if (claim(job)) return job;
  }
  // A worker that has just listed a folder lists its first subfolder next: a chain of folders goes
  // on on one thread, without a hand-off per level, and the walk needs that one first.
  if (first_subfolder && claim({false, *first_subfolder})) return job_ref{false, *first_subfolder};
  // Folders the walk has left are closed before any listing: each holds a descriptor, and the walk
  // hands on its next batch only once this one is done.
  if (std::exchange(is_let_go_published, false) && claim({false, let_go_slot})) return job_ref{false, let_go_slot};
  if (std::optional<job_ref> listing = next_listing_queued()) return listing;
  return next_file_queued();
}

std::optional<scan_pipeline::core::job_ref> scan_pipeline::core::next_file_queued() {
  for (; !files_queued.empty(); files_queued.pop_front()) {
    if (claim(files_queued.front())) {
      const job_ref job = files_queued.front();
      files_queued.pop_front();
      return job;
    }
  }
  return std::nullopt;
}

std::optional<scan_pipeline::core::job_ref> scan_pipeline::core::next_listing_queued() {
  while (!listings_queued.empty()) {
    std::pop_heap(listings_queued.begin(), listings_queued.end(), comes_later{});
    const queued_listing next = std::move(listings_queued.back());
    listings_queued.pop_back();
    const job_ref job{false, next.slot};
    if (next.use == slot_uses[next.slot] && claim(job)) return job;
  }
  return std::nullopt;
}

// A job for the worker, where one is queued; else, where it may sleep, it sleeps until one is.
scan_pipeline::core::taken_job scan_pipeline::core::take_job(std::size_t worker, bool may_sleep) {
  bool wakes_another = false;
  taken_job taken;
  {
    holding held(lock);
    for (;;) {
      taken = take_job_holding(worker);
      if (taken.job || taken.is_stopping || !may_sleep) break;
      ++workers_waiting;
      lock.wait(work_queued);
      --workers_waiting;
    }
    // Wakes are handed on: a worker woken for a batch wakes the next while jobs are left.
    wakes_another = taken.job && is_a_wake_needed() &&
                    (!files_queued.empty() || !listings_queued.empty() || is_let_go_published);
  }
  if (wakes_another) work_queued.notify_one();
  return taken;
}

scan_pipeline::core::taken_job scan_pipeline::core::take_job_holding(std::size_t worker,
                                                                    std::optional<std::size_t> first_subfolder) {
  worker_is_busy[worker] = false;
  if (is_stopping) return {.job = std::nullopt, .is_stopping = true};
  taken_job taken{.job = next_job_for_worker(first_subfolder), .is_stopping = false};
  worker_is_busy[worker] = taken.job.has_value();
  return taken;
}

// A spin of a few tens of microseconds before sleeping: the next job is usually published by then,
// and a worker that sleeps costs the main thread a wake-up call and itself a wake-up's time.
void scan_pipeline::core::work(std::size_t worker, std::shared_ptr<core> keep_alive) {
  static_cast<void>(keep_alive);
  mapped_pages buffer(read_buffer_size);
  std::optional<listing_room> room;
  try {
    room.emplace();
  } catch (...) {
  }
  first_bytes_to_ask asks;
  std::uint64_t seen = publications.load(std::memory_order_acquire);
  taken_job taken = take_job(worker, false);
  for (;;) {
    // Workers beyond the processors (while reads wait for the device) sleep at once: a spin would
    // only keep a busy one off a processor.
    if (!taken.job && !taken.is_stopping && worker + 1 >= policy.processors) taken = take_job(worker, true);
    if (!taken.job && !taken.is_stopping) {
      workers_spinning.fetch_add(1, std::memory_order_seq_cst);
      for (int turn = 0; turn < policy.spin_turns && publications.load(std::memory_order_relaxed) == seen; ++turn) {
        relax_processor();
      }
      workers_spinning.fetch_sub(1, std::memory_order_seq_cst);
      taken = take_job(worker, true);
    }
    if (taken.is_stopping) return;
    const job_ref job = *taken.job;
    // Without its own buffers a worker would only take turns with the main thread's: it scores
    // nothing, and a listing is left to the walk.
    if (buffer && room) {
      run(job, buffer.bytes(), *room, &asks);
    } else if (job.is_file) {
      file_at(job.index).ran_out_of_memory = true;
    }
    seen = publications.load(std::memory_order_acquire);
    if (asks.names.empty()) {
      taken = finish(job, worker);
    } else {
      // The folder's first subfolder goes to another worker meanwhile.
      finish(job, worker, false);
      for (const native_path& name : asks.names) ask_for_first_bytes(*asks.folder, name);
      asks = {};
      taken = take_job(worker, false);
    }
  }
}

// Jobs reach the workers in batches: a worker woken for one finds the next ones queued, so a walk
// that finds files quickly pays a wake-up per batch, not per file, and takes the lock as seldom.
void scan_pipeline::core::queue(job_ref job) {
  change(job, job_state::unused, job_state::queued);
  jobs_to_publish.push_back(job);
  if (jobs_to_publish.size() >= policy.jobs_per_wake) publish();
}

void scan_pipeline::core::queue_urgent(std::size_t listing) {
  change({false, listing}, job_state::unused, job_state::queued);
  make_urgent(listing);
}

// A queued listing the main thread waits for: the next worker to look takes it first.
void scan_pipeline::core::make_urgent(std::size_t listing) {
  {
    holding held(lock);
    urgent_listing = listing;
  }
  publish(true);
}

// Every job queued where the workers look, and told: a spinning worker sees the publication, else
// one waiting is woken after the lock is let go; a worker more where none is idle. Only where
// there is anything new (jobs to publish, or work queued already that is to be told).
void scan_pipeline::core::publish(bool is_anything_new) {
  if (jobs_to_publish.empty() && !is_anything_new) return;
  bool wake = false;
  bool is_any_worker_idle = false;
  {
    holding held(lock);
    for (const job_ref job : jobs_to_publish) {
      if (job.is_file) {
        files_queued.push_back(job);
      } else if (job.index == let_go_slot) {
        is_let_go_published = true;
      } else {
        push_listing(job.index);
      }
    }
    publications.fetch_add(1, std::memory_order_release);
    wake = is_a_wake_needed();
    is_any_worker_idle = workers_waiting > 0 || workers_spinning.load(std::memory_order_seq_cst) > 0;
  }
  jobs_to_publish.clear();
  if (!is_any_worker_idle) start_worker();
  if (wake) work_queued.notify_one();
}

// A job no worker has taken is run here, in its turn; false where a worker has it or it is done.
bool scan_pipeline::core::run_here_if_queued(job_ref job) {
  publish();  // the jobs after it are the workers' meanwhile
  if (!claim(job)) return false;
  if (!main_room) main_room.emplace();
  run(job, {}, *main_room);
  finish(job);
  return true;
}

bool scan_pipeline::core::is_done(job_ref job) {
  return state(job) == job_state::done;
}

// Until the oldest file out is done, or the listing named, or neither is left to a worker.
void scan_pipeline::core::wait_for_oldest_or(std::optional<std::size_t> listing) {
  publish();
  const bool has_file = files_given < files_handed_out;
  const auto may_go_on = [&] {
    if (has_file && (state({true, files_given}) == job_state::done || is_oldest_the_main_threads())) return true;
    return listing && state({false, *listing}) != job_state::running &&
           (state({false, *listing}) != job_state::queued || !has_workers());
  };
  for (int turn = 0; turn < policy.spin_turns && !may_go_on(); ++turn) relax_processor();
  sleep_until(may_go_on);
}

// Until the job is no longer running.
void scan_pipeline::core::wait_until_not_running(job_ref job) {
  if (state(job) != job_state::running) return;
  publish();
  sleep_until([&] { return state(job) != job_state::running; });
}

// The main thread's one way to sleep: it says it waits, then tests, under the lock; a worker that
// finishes a job stores its state and then looks whether the main thread waits.
template <typename Condition>
void scan_pipeline::core::sleep_until(const Condition& may_go_on) {
  if (may_go_on()) return;
  holding held(lock);
  main_is_waiting.store(true, std::memory_order_seq_cst);
  while (!may_go_on()) lock.wait(main_may_go_on);
  main_is_waiting.store(false, std::memory_order_relaxed);
}

// Every descriptor the walk and the jobs hold or may open, and extra more, within what the process
// had left at the start.
bool scan_pipeline::core::fits_descriptors(std::size_t listings, std::size_t extra) const noexcept {
  return walk.open_listings() + listings + workers_running.load(std::memory_order_relaxed) + extra <=
         descriptor_room_at_start;
}

// A slot for a subfolder to be listed ahead, on any thread, where slots, bytes and descriptors
// allow; the job queued, for the workers to see at the next publication.
bool scan_pipeline::core::take_slot_for_holding(const std::shared_ptr<folder_listed_ahead>& listed) {
  const std::size_t listings_now = listings_ahead.load(std::memory_order_relaxed);
  // Once the workers are told to stop, a listing that ends offers nothing: nobody would list it.
  if (is_stopping || free_listing_slots.empty() ||
      listing_bytes_ahead + bytes_of_a_listing_not_yet_done > policy.bytes_ahead ||
      listings_now >= descriptor_room_at_start / 2 || !fits_descriptors(listings_now, 1)) {
    return false;
  }
  const std::size_t slot = free_listing_slots.back();
  free_listing_slots.pop_back();
  ++slot_uses[slot];
  listed->slot = slot;
  listings[slot] = {.kind = listing_job_kind::list_subfolder,
                    .listed = listed,
                    .read_on = nullptr,
                    .bytes_counted = bytes_of_a_listing_not_yet_done,
                    .folders_left = {},
                    .listings_left = {}};
  listing_bytes_ahead += bytes_of_a_listing_not_yet_done;
  listings_ahead.fetch_add(1, std::memory_order_relaxed);
  ++folders_listed;
  change({false, slot}, job_state::unused, job_state::queued);
  push_listing(slot);
  return true;
}

// A worker more, as the policy, the memory and the descriptors left allow.
void scan_pipeline::core::start_worker() {
  const bool reads_wait = reads_wait_now();
  const folder_kind folders = kind_of_folders(policy, names_listed_ahead.load(std::memory_order_relaxed),
                                              files_listed_ahead.load(std::memory_order_relaxed),
                                              folders_listed_ahead_done.load(std::memory_order_relaxed));
  if (pool_is_closed || workers_started >= workers_for(policy, reads_wait, folders)) return;
  // A read that waited for the device pays for a thread at once.
  if (workers_started == 0 && files_handed_out + folders_entered < policy.work_before_first_worker && !reads_wait) {
    return;
  }
  if (!has_memory_left(policy.memory_left_per_thread) ||
      !fits_descriptors(listings_ahead.load(std::memory_order_relaxed), 2)) {
    return;
  }
  try {
    workers.reserve(workers_for(policy, true));
    std::size_t worker = 0;
    busy_at_the_stop.push_back(0);
    {
      holding held(lock);
      worker = worker_is_busy.size();
      worker_is_busy.push_back(false);
    }
    small_thread thread;
    if (!thread.start([self = shared_from_this(), worker] { self->work(worker, self); })) return;
    workers.push_back(std::move(thread));
    workers_running.store(workers.size(), std::memory_order_relaxed);
    ++workers_started;
  } catch (const std::bad_alloc&) {
    // No worker: the main thread runs what is queued.
  }
}

// Folders the walk has left go to a worker in batches, while one is there and the last batch is
// done; so do the listings the walk has entered or passed over, since what they still hold (a
// name, a place, a parent) was mostly made on a worker and is let go faster there. What cannot be
// kept for that is let go here.
template <typename Left>
void scan_pipeline::core::hand_on_left(std::vector<Left>& batch, Left&& left) noexcept {
  if (!has_workers()) return;
  try {
    batch.push_back(std::move(left));
  } catch (...) {
    return;  // let go here
  }
  hand_on_what_is_left();
}

void scan_pipeline::core::hand_on_what_is_left() noexcept {
  const job_ref let_go{false, let_go_slot};
  if (folders_left.size() + listings_left.size() < policy.jobs_per_wake || state(let_go) == job_state::queued ||
      state(let_go) == job_state::running) {
    return;
  }
  if (state(let_go) == job_state::done) change(let_go, job_state::done, job_state::unused);
  listings[let_go_slot].kind = listing_job_kind::let_go;
  listings[let_go_slot].folders_left.swap(folders_left);
  listings[let_go_slot].listings_left.swap(listings_left);
  change(let_go, job_state::unused, job_state::queued);
  jobs_to_publish.push_back(let_go);
}

// Every folder and listing left is let go here, once the worker's batch is done.
void scan_pipeline::core::let_go_of_folders_left_here() {
  const job_ref let_go{false, let_go_slot};
  if (run_here_if_queued(let_go) || state(let_go) == job_state::running) wait_until_not_running(let_go);
  folders_left.clear();
  listings_left.clear();
}

// Every job out is done, and everything listed ahead let go: the walk and the file next given
// then hold what they hold one by one.
void scan_pipeline::core::settle_everything_ahead() {
  // A listing never listed is done with: the walk opens the folder itself. Once every listing
  // running is done, what the last of them offered ahead is done with in the same way.
  const auto end_listings_queued = [this] {
    for (std::size_t slot = 0; slot < policy.folders_ahead; ++slot) {
      if (claim({false, slot})) change({false, slot}, job_state::running, job_state::done);
    }
  };
  walk.drop_listed_ahead();
  let_go_of_folders_left_here();
  end_listings_queued();
  for (std::uint64_t number = files_given; number < files_handed_out; ++number) {
    if (!run_here_if_queued({true, number})) wait_until_not_running({true, number});
  }
  for (std::size_t slot = 0; slot < policy.folders_ahead; ++slot) wait_until_not_running({false, slot});
  end_listings_queued();
  let_go_of_listings_done_with();
  let_go_of_folders_left_here();  // with the listings just let go
}

// A listing slot is free again once its job is done and the walk holds its folder no more: entered,
// or let go.
bool scan_pipeline::core::let_go_if_done_with(std::size_t slot) {
  listing_job& listing = listings[slot];
  if (!is_done({false, slot}) || listing.listed.use_count() != 1) return false;
  change({false, slot}, job_state::done, job_state::unused);
  hand_on_left(listings_left, std::move(listing.listed));
  listing.listed.reset();  // where it was not handed on
  slots_let_go.push_back(slot);
  if (slots_let_go.size() >= policy.jobs_per_wake) give_slots_back();
  return true;
}

// Slots let go go back in batches, one lock for each.
void scan_pipeline::core::give_slots_back() {
  if (slots_let_go.empty()) return;
  holding held(lock);
  for (const std::size_t slot : slots_let_go) {
    listing_bytes_ahead -= listings[slot].bytes_counted;
    free_listing_slots.push_back(slot);
  }
  listings_ahead.fetch_sub(slots_let_go.size(), std::memory_order_relaxed);
  slots_let_go.clear();
}

// Every slot let go that can be: a folder the walk passed over, or let go, with what it offered.
// Those let go offer nothing ahead any more, so this goes on while any is let go. A slot done is
// the main thread's, so none of this takes the lock but to give the slots back.
void scan_pipeline::core::let_go_of_listings_done_with() {
  for (bool let_go = true; let_go;) {
    let_go = false;
    for (std::size_t slot = 0; slot < policy.folders_ahead; ++slot) let_go = let_go_if_done_with(slot) || let_go;
  }
  give_slots_back();
}

// Subfolders listed ahead while slots, bytes and descriptors allow, a few of each folder at a
// time, so that the slots go to the folders the walk enters next, not to the far ones of a wide
// folder; a worker that lists one offers its first subfolders in turn.
void scan_pipeline::core::offer_subfolders() {
  if (!has_workers() || !lists_ahead) return;
  // Slots the walk left without entering them (a folder that failed, or went away) come back here,
  // looked for once in a quarter of the slots' offers: while the workers keep every slot busy
  // ahead of the walk, a look at every offer would find nothing each time.
  const bool is_short_of_slots =
      listings_ahead.load(std::memory_order_relaxed) > policy.folders_ahead - policy.folders_ahead / 4;
  if (is_short_of_slots && ++offers_short_of_slots >= policy.folders_ahead / 4) {
    offers_short_of_slots = 0;
    let_go_of_listings_done_with();
  }
  bool offered = false;
  {
    // One lock for the whole offer, and none where the walk has nothing to offer: the workers that
    // listed the folders the walk enters have offered most of their subfolders already.
    holding_from_first_need held(lock);
    walk.offer_subfolders(policy.folders_ahead_per_folder, [&](const std::shared_ptr<folder_listed_ahead>& listed) {
      held.need();
      lock.assert_held();
      const bool taken = take_slot_for_holding(listed);
      offered = offered || taken;
      return taken;
    });
  }
  if (offered) publish(true);
}

// Room in the window for the walk's current entry, should it pass the filters: a free slot, bytes
// for its path beside those ahead (the first file out always has them), and, where it would be
// scored here one at a time for want of descriptors or workers, no other file out. A plain folder
// needs none: it never passes.
bool scan_pipeline::core::has_room_to_hand_in(const directory_entry& entry) {
  if (entry.is_descended()) return true;
  const std::uint64_t files_out = files_handed_out - files_given;
  if (files_out == files.size()) return false;
  if (files_out > 0 && file_bytes_ahead.load(std::memory_order_relaxed) + path_bytes_for(entry.path.size()) >
                           policy.file_bytes_ahead) {
    return false;
  }
  const bool one_at_a_time = is_one_at_a_time();
  return !one_at_a_time || files_out == 0;
}

// The walk's current entry, which passes the filters before the size, goes into the window: to a
// worker, or to the main thread alone (queued for no worker) without workers or descriptors.
void scan_pipeline::core::hand_in_current_entry() {
  const directory_entry& entry = walk.entry();
  if (!has_workers()) start_worker();
  const bool one_at_a_time = is_one_at_a_time();
  file_job& each = file_at(files_handed_out);
  prepare_file(entry, each.file);
  each.file.size_to_check = true;
  each.file.reads_wait_for_device = reads_wait_now();
  each.failure = nullptr;
  each.ran_out_of_memory = false;
  each.main_thread_only = one_at_a_time;
  each.bytes_counted = path_bytes_of(each.file);
  file_bytes_ahead.fetch_add(each.bytes_counted, std::memory_order_relaxed);
  const job_ref job{true, files_handed_out++};
  if (one_at_a_time) {
    change(job, job_state::unused, job_state::queued);  // for no worker: the main thread runs it
  } else {
    queue(job);
  }
}

// A failure of the walk or the filters, raised where the walk met it once every file before it is
// given out; the walk goes on after it only where the rules keep going.
void scan_pipeline::core::keep_failure_in_its_place() {
  file_job& each = file_at(files_handed_out);
  each.failure = std::current_exception();
  each.main_thread_only = true;
  const job_ref job{true, files_handed_out++};
  change(job, job_state::unused, job_state::done);
  if (!rules.keep_going) walk_is_over = true;
}

// Where the walk's next call to the system waits for a worker: the listing of the subfolder it
// enters, where that was asked for and is not done; the next read of a listing while files are
// out, asked of a worker now; any other call while files are out, until none is (the oldest). The
// main thread makes the call itself where no file is out: then nothing waits to be given out.
std::optional<scan_pipeline::core::step_outcome> scan_pipeline::core::wait_before(const next_system_call& call) {
  const bool is_window_empty = files_given == files_handed_out;
  if (call.kind == next_system_call::opens_subfolder && call.listed_ahead) {
    const std::size_t slot = call.listed_ahead->slot;
    if (is_window_empty) run_here_if_queued({false, slot});
    if (is_done({false, slot})) return std::nullopt;
    if (state({false, slot}) == job_state::queued) make_urgent(slot);
    return step_outcome{.stepped = false, .listing_awaited = slot};
  }
  if (call.kind == next_system_call::nothing || is_window_empty) return std::nullopt;
  if (call.kind == next_system_call::opens_subfolder || !has_workers()) return step_outcome{.stepped = false};
  listings[read_on_slot] = {.kind = listing_job_kind::read_on,
                            .listed = nullptr,
                            .read_on = call.folder,
                            .bytes_counted = 0,
                            .folders_left = {},
                            .listings_left = {}};
  queue_urgent(read_on_slot);
  return step_outcome{.stepped = false, .listing_awaited = read_on_slot};
}

// One step of the walk: an advance, or the current entry looked at.
scan_pipeline::core::step_outcome scan_pipeline::core::step_walk() {
  if (files_handed_out - files_given == files.size()) return {.stepped = false};  // a failure needs a slot too
  if (advance_next) {
    // A listing being read on is its worker's until that is done: the walk does not look at it.
    const job_ref read_on{false, read_on_slot};
    if (!has_workers()) run_here_if_queued(read_on);
    if (state(read_on) == job_state::queued || state(read_on) == job_state::running) {
      return {.stepped = false, .listing_awaited = read_on_slot};
    }
    if (state(read_on) == job_state::done) {
      change(read_on, job_state::done, job_state::unused);
      listings[read_on_slot].read_on.reset();
    }
    next_system_call call = walk.next_call();
    if (const std::optional<step_outcome> waits = wait_before(call)) return *waits;
    const std::optional<std::size_t> entered_slot =
        call.listed_ahead ? std::optional<std::size_t>(call.listed_ahead->slot) : std::nullopt;
    const bool may_enter = call.kind == next_system_call::opens_subfolder;
    const std::size_t depth_before = walk.depth();
    call = {};  // the walk alone refers to what it enters
    try {
      walk.advance();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      // A subfolder that could not be entered holds its parent open no longer.
      if (entered_slot) let_go_if_done_with(*entered_slot);
      keep_failure_in_its_place();
      return {};
    }
    advance_next = false;
    if (entered_slot) let_go_if_done_with(*entered_slot);
    // Only a folder entered or left has subfolders to offer that were not offered before.
    if (walk.depth() > depth_before) {
      ++folders_entered;
      if (!has_workers()) start_worker();
    }
    if (may_enter || walk.depth() != depth_before) offer_subfolders();
  }
  if (walk.at_end()) {
    walk_is_over = true;
    return {};
  }
  if (!has_room_to_hand_in(walk.entry())) return {.stepped = false};
  try {
    if (passes_filters_before_size(walk.entry(), rules)) hand_in_current_entry();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    keep_failure_in_its_place();
  }
  advance_next = true;
  return {};
}

// The oldest file, done: given out where it was selected, its failure raised in its place; null
// for a file passed over by its size. A file that its worker could not open for want of a
// descriptor, or could not score for want of memory, says nothing of the file: it is scored again
// here, now that nothing is held ahead, as one by one would score it.
const score_result* scan_pipeline::core::give_oldest() {
  file_job& each = file_at(files_given);
  change({true, files_given}, job_state::done, job_state::unused);
  ++files_given;
  file_bytes_ahead.fetch_sub(std::exchange(each.bytes_counted, 0), std::memory_order_relaxed);
  if (each.failure) std::rethrow_exception(std::exchange(each.failure, nullptr));
  if (each.ran_out_of_memory) make_room_for_rest();
  if (each.ran_out_of_memory || each.file.result.lacked_descriptors) {
    settle_everything_ahead();
    each.file.result = score_result{.narrow_path = std::move(each.file.result.narrow_path)};
    each.file.size_to_check = true;
    score_prepared_file(each.file);
    each.file.folder.reset();
  }
  if (!each.file.is_selected) return nullptr;
  give_narrow_path(each.file);
  is_given_pending = true;
  return &each.file.result;
}

// Every worker told to stop; one that waits ends and is joined, one busy is joined too, or left
// behind where the run is over, so that a call that holds it in the system holds up nothing (and
// every one where the process ends with the run).
void scan_pipeline::core::stop_workers(bool is_the_end) {
  {
    holding held(lock);
    is_stopping = true;
    publications.fetch_add(1, std::memory_order_release);
    std::copy(worker_is_busy.begin(), worker_is_busy.end(), busy_at_the_stop.begin());
  }
  // At the end of a run that ends the process, a worker that waits is left waiting too: the
  // system ends it with the process, where a wake and a join of each would hold up the end.
  const bool leaves_every_worker = is_the_end && policy.process_ends_with_run;
  if (leaves_every_worker) {
    let_go_of_what_is_held_here();
  } else {
    work_queued.notify_all();
  }
  for (std::size_t worker = 0; worker < workers.size(); ++worker) {
    if (leaves_every_worker || (is_the_end && busy_at_the_stop[worker])) {
      workers[worker].leave_behind();
    } else {
      workers[worker].join();
    }
  }
  workers.clear();
  workers_running.store(0, std::memory_order_relaxed);
  pool_is_closed = true;
}

// Where every worker is left behind, what holds the core alive: the walk's folders and every job
// that is the main thread's to touch (done, or queued and claimed now) let go of what they hold, so
// that only a busy worker's folders stay open until the process ends.
void scan_pipeline::core::let_go_of_what_is_held_here() noexcept {
  walk.close();
  folders_left.clear();
  listings_left.clear();
  const auto is_main_threads = [this](job_ref job) { return claim(job) || state(job) == job_state::done; };
  {
    // A worker that queues a listing still reads its slot as it puts it in the queue.
    holding held(lock);
    for (std::size_t slot = 0; slot < listings.size(); ++slot) {
      if (is_main_threads({false, slot})) listings[slot] = {};
    }
  }
  for (std::uint64_t number = files_given; number < files_handed_out; ++number) {
    if (is_main_threads({true, number})) file_at(number).file.folder.reset();
  }
}

scan_pipeline::scan_pipeline(const native_path& target_folder, const scan_policy& policy,
                             const selection_rules& rules)
    : core_(std::make_shared<core>(target_folder, policy, rules)) {
  core& state = *core_;
  state.read_on_slot = policy.folders_ahead;
  state.slots_let_go.reserve(policy.folders_ahead);
  state.let_go_slot = policy.folders_ahead + 1;
  {
    holding held(state.lock);
    for (std::size_t slot = policy.folders_ahead; slot-- > 0;) state.free_listing_slots.push_back(slot);
    state.slot_uses.assign(policy.folders_ahead + 1, 0);
  }
  if (workers_for(policy) > 0) {
    // A folder's close takes the system a few microseconds (more than listing a small one here),
    // so the walk leaves the closes to the workers, in batches.
    state.walk.on_leaving_folder([&state](std::shared_ptr<const open_folder>&& folder) noexcept {
      state.hand_on_left(state.folders_left, std::move(folder));
    });
    state.descriptor_room_at_start = descriptor_room();
    state.lists_ahead = address_space_left() >= policy.address_space_for_listing_ahead;
  }
  // Where a subfolder cannot be entered for want of a descriptor, everything ahead is let go and
  // the walk tries once more, holding what one by one holds.
  state.walk.on_descriptor_shortage([&state] { state.settle_everything_ahead(); });
}

scan_pipeline::~scan_pipeline() {
  core_->stop_workers(true);
}

const score_result* scan_pipeline::next_scored() {
  core& state = *core_;
  if (state.is_given_pending) state.let_go_of_long_path();
  state.is_given_pending = false;
  for (;;) {
    try {
      const bool has_file_out = state.files_given < state.files_handed_out;
      if (has_file_out && state.is_done({true, state.files_given})) {
        if (const score_result* given = state.give_oldest()) return given;
        continue;
      }
      core::step_outcome step{.stepped = false};
      if (!state.walk_is_over) step = state.step_walk();
      if (step.stepped) continue;
      if (!has_file_out && state.walk_is_over) {
        state.let_go_of_listings_done_with();
        return nullptr;
      }
      if (has_file_out && state.is_oldest_the_main_threads() && state.run_here_if_queued({true, state.files_given})) {
        continue;
      }
      state.wait_for_oldest_or(step.listing_awaited);
    } catch (const std::bad_alloc&) {
      // Not a verdict while workers hold memory: the rest is one by one, and this is tried again.
      if (!make_room()) throw;
    }
  }
}

bool scan_pipeline::make_room() {
  core& state = *core_;
  if (!state.has_workers()) return false;
  state.make_room_for_rest();
  return true;
}

void scan_pipeline::core::make_room_for_rest() {
  if (!has_workers()) return;
  stop_workers(false);
  settle_everything_ahead();
  went_back = true;
  walk.set_aside_held_listings();
  give_free_heap_back();
}

// The file last given out lets go of a path's storage that few paths need, so that what the
// window keeps stays near what it holds now.
void scan_pipeline::core::let_go_of_long_path() {
  file_job& given = file_at(files_given - 1);
  if (given.file.path.capacity() <= longest_path_kept && given.file.result.narrow_path.capacity() <= longest_path_kept) {
    return;
  }
  // Swapped out, not assigned empty: an assignment keeps the storage it writes into.
  native_path().swap(given.file.path);
  std::string().swap(given.file.result.narrow_path);
}

unsigned scan_pipeline::threads_started() const noexcept {
  return core_->workers_started;
}

std::uint64_t scan_pipeline::folders_listed_ahead() const noexcept {
  holding held(core_->lock);
  return core_->folders_listed;
}

bool scan_pipeline::went_back_to_one_by_one() const noexcept {
  return core_->went_back;
}

}  // namespace queldrin
