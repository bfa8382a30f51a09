// SPDX-License-Identifier: Apache-2.0
// The concurrent scan's owner: the one-by-one start, the hand-over to the walk's thread and the
// readers, the way back to one by one after a shortage of memory, and the end (the phases are
// stated in scan_pipeline.h).
#include "pipeline/scan_pipeline.h"

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "pipeline/budget.h"
#include "pipeline/read_ahead.h"
#include "system/resources.h"
#include "system/small_thread.h"
#include "system/thread_activity.h"
#include "walk/listing_ahead.h"

namespace queldrin {
namespace {

bool is_out_of_memory(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

listing_ahead_limits listing_limits_of(const scan_policy& policy) {
  return {.most_helpers = listing_helpers_for(policy),
          .most_folders_ahead = policy.most_folders_ahead,
          .names_looked_at_per_folder = policy.names_looked_at_per_folder_ahead,
          .most_items_per_folder = policy.most_items_per_folder_walked_ahead};
}

// A reader's step: the size filter on the opened file, then the score.
void score_on_reader(file_to_score& file, std::span<unsigned char> read_buffer) {
  score_prepared_file(file, read_buffer);
}

// A file that a reader could not open for want of a descriptor, or could not score for want of
// memory, says nothing of the file: it is scored again here, now that the reader has let its own
// go, as reading one by one would score it.
void score_again_where_the_reader_lacked(file_to_score& file, bool reader_ran_out_of_memory) {
  if (!file.result.lacked_descriptors && !reader_ran_out_of_memory) return;
  file.result = score_result{.narrow_path = std::move(file.result.narrow_path)};
  score_prepared_file(file);
}

}  // namespace

// Everything a thread of the scan touches, kept alive by each thread for as long as it runs.
struct scan_pipeline::shared_state {
  shared_state(const native_path& target_folder, const scan_policy& scan_policy, const selection_rules& selection)
      : policy(scan_policy),
        rules(selection),
        walk(target_folder, selection, recursive_directory_iterator::yielded::entries_that_may_be_selected) {}

  scan_policy policy;
  selection_rules rules;
  recursive_directory_iterator walk;
  file_to_score one_by_one;  // the file scored on the main thread, its storage reused
  taken_item taken;          // the file last taken from the window, its storage going back to it

  std::optional<descriptor_budget> descriptors;
  std::optional<read_ahead_scorer> scorer;
  std::optional<listing_ahead> lister;
  small_thread walker;
  thread_activity walker_activity;

  // Set by the main thread: the walk's thread ends where it stands, at its next entry.
  std::atomic<bool> walk_stopping{false};
  // Set by the walk's thread before it hands in its end, seen by the main thread once it takes it.
  bool walk_ran_out_of_memory = false;
  bool walk_entry_done = false;  // its current entry was handed in or passed over
  std::exception_ptr failure_not_handed_in;  // met as taking stopped, to be raised in its turn

  void run_walk() noexcept;
  bool walk_until_stopped(bool& entry_done);
  bool room_for_readers(std::size_t listings_to_open);
};

// Room is kept for every reader to hold a file open beside the listings that the walk and the
// window hold; folders listed ahead are let go first where descriptors run short.
bool scan_pipeline::shared_state::room_for_readers(std::size_t listings_to_open) {
  const auto fits_beside = [&](std::size_t listed_ahead) {
    return descriptors->fits(walk.open_listings(), listings_to_open, scorer->readers_at_most(), listed_ahead);
  };
  if (fits_beside(lister->descriptors_held())) return true;
  lister->drop_all();
  return fits_beside(0);
}

// The walk on its own thread: it hands in, in walk order, every entry that passes the filters
// before the size (the size filter is applied where the file is read), and at its end what ended
// it. Where the descriptors left do not allow a file per reader beside the listings, it first waits
// for the window to empty (which drops every folder it holds) and then hands files in one at a
// time, so that it never needs more descriptors than reading one by one does. False where taking
// has stopped or the main thread has stopped the walk.
bool scan_pipeline::shared_state::walk_until_stopped(bool& entry_done) {
  // With keep_going, a failure is handed in at its place and the walk goes on after it; after a
  // failed advance the entry it left is done with, and the next step is to advance again.
  const auto hand_in_failure_or_raise = [this] {
    if (!rules.keep_going) throw;
    if (scorer->hand_in_failure(std::current_exception())) return true;
    failure_not_handed_in = std::current_exception();
    return false;
  };
  bool advance_next = false;
  for (;;) {
    if (advance_next) {
      try {
        walk.advance();
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        if (!hand_in_failure_or_raise()) return false;
        continue;
      }
      advance_next = false;
    }
    if (walk.at_end()) return true;
    entry_done = false;
    if (walk_stopping.load(std::memory_order_relaxed)) return false;
    try {
      if (passes_filters_before_size(walk.entry(), rules)) {
        const bool one_at_a_time = !room_for_readers(0);
        if (one_at_a_time && !scorer->wait_until_taken()) return false;
        // Helpers walk on while it waits only while no read has waited for the device: the walk's
        // wait is then the dialogue's, and the helpers score what they walk. Where reads wait, the
        // wait is the device's, and helpers walking on would only add to what is asked of it
        // (each run cold took a tenth more processor time with them).
        if (scorer->window_is_full() && !scorer->any_read_waited()) lister->help_while_walk_waits();
        file_to_score* candidate = scorer->room_for_next();
        if (candidate == nullptr) return false;
        prepare_file(walk.entry(), *candidate);
        // A file without a narrow form is a reader's, whose score of it raises that.
        if (walk.entry().scored.is_scored && !candidate->narrow_failure) {
          take_score_from_cache(walk.entry().scored, *candidate);
          scorer->hand_in_scored();
        } else {
          candidate->size_to_check = true;
          scorer->hand_in_filled();
        }
        entry_done = true;
        if (one_at_a_time && !scorer->wait_until_taken()) return false;
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      if (!hand_in_failure_or_raise()) return false;
    }
    entry_done = true;
    if (walk.entry().is_descended() && !room_for_readers(1) && !scorer->wait_until_taken()) return false;
    advance_next = true;
  }
}

// The walk's thread is busy from its start to its last hand-in: it lists and queries, which may
// hold it in the system, and it looks at the stop at every entry.
void scan_pipeline::shared_state::run_walk() noexcept {
  walker_activity.begin_work();
  bool entry_done = false;
  std::exception_ptr failure;
  try {
    walk.on_descriptor_shortage([this] { scorer->wait_until_taken(); });
    // Helpers score the files they find where the system has them cached, as long as reads do
    // not wait for the device (a file's open alone may wait for it, and a reader's waits overlap)
    // and the walk does not wait for them (the readers then score the rest side by side, not one
    // helper one after another). Where reads wait, they ask the device for the files' first bytes
    // instead, so that many reads are in flight ahead of the readers, which then find them cached
    // or on their way.
    walk.list_ahead_with(&*lister,
                         {.score = [this](directory_entry& file, std::span<unsigned char> buffer, bool walk_waits) {
                            if (scorer->reads_wait_for_device()) {
                              ask_for_first_request(file);
                            } else if (!walk_waits) {
                              score_from_cache(file, buffer);
                            }
                          },
                          .buffer_size = read_buffer_size,
                          .most_files_per_folder = policy.files_scored_ahead_per_folder,
                          .most_files_asked_for_per_folder = policy.files_asked_for_ahead_per_folder,
                          .score_asked_for = score_from_cache,
                          // Where helpers ask for files, helpers further ahead would leave each
                          // subfolder before its files' bytes have come, and their tries to score
                          // them from the cache would only cost processor time (a quarter more on
                          // the cold small tree, the run no faster).
                          .offers_as_it_takes = [this] { return !scorer->reads_wait_for_device(); }});
    walk_until_stopped(entry_done);
  } catch (const std::bad_alloc&) {
    // Not a verdict while threads hold memory: the main thread goes on one by one from here.
    walk_ran_out_of_memory = true;
  } catch (...) {
    failure = std::current_exception();
  }
  walk_entry_done = entry_done;
  walk.list_ahead_with(nullptr);
  walk.on_descriptor_shortage({});
  walker_activity.end_work();  // from here on nothing can hold it
  scorer->hand_in_end(failure);
  walker_activity.mark_ended();
}

scan_pipeline::scan_pipeline(const native_path& target_folder, const scan_policy& policy,
                             const selection_rules& rules)
    : state_(std::make_shared<shared_state>(target_folder, policy, rules)) {}

// Every thread told to stop and woken first, so that none waits for another that will not come.
scan_pipeline::~scan_pipeline() {
  if (!threads_running_) return;
  shared_state& state = *state_;
  state.walk_stopping.store(true, std::memory_order_relaxed);
  state.scorer->stop_taking();
  const thread_memory_at_join memory =
      state.policy.process_ends_with_run ? thread_memory_at_join::left_to_process_end : thread_memory_at_join::let_go;
  end_or_leave_behind(state.walker, state.walker_activity, memory);
  // A thread asleep takes a wake-up's time to end (a tenth of a millisecond or more on a virtual
  // machine): the helpers and the readers are all told before any is waited for.
  state.lister->ask_helpers_to_end();
  state.scorer->ask_readers_to_end();
  state.lister->end_helpers(true, memory);
  state.scorer->end_readers(true, memory);
}

const score_result* scan_pipeline::next_scored() {
  for (;;) {
    switch (phase_) {
      case phase::one_by_one_first: {
        const bool hand_over = files_given_ >= state_->policy.files_read_first ||
                               has_walked_enough_to_hand_over() ||
                               (files_given_ > 0 && state_->one_by_one.result.waited_for_device);
        if (hand_over && most_readers_for(state_->policy, false) > 0) {
          phase_ = start_reading_ahead() ? phase::reading_ahead : phase::one_by_one_rest;
          continue;
        }
        const score_result* given = next_one_by_one();
        if (given == nullptr && phase_ == phase::one_by_one_first) continue;  // walked enough to hand over
        return given;
      }
      case phase::one_by_one_rest:
        return next_one_by_one();
      case phase::reading_ahead:
        return next_read_ahead();
      case phase::draining:
        return next_drained();
      case phase::ended:
        return nullptr;
    }
  }
}

bool scan_pipeline::has_walked_enough_to_hand_over() const noexcept {
  // Every name the walk has read counts, those it read past included.
  return static_cast<std::int64_t>(state_->walk.names_read()) >= state_->policy.entries_walked_first &&
         most_readers_for(state_->policy, false) > 0;
}

// Each file scored on this thread as soon as the walk selects it. Whatever the advance, the
// filters or the scoring raise, the entry is done with: a call after it goes on with the next.
const score_result* scan_pipeline::next_one_by_one() {
  recursive_directory_iterator& walk = state_->walk;
  file_to_score& file = state_->one_by_one;
  for (;;) {
    if (advance_first_) walk.advance();
    advance_first_ = false;
    if (walk.at_end()) {
      phase_ = phase::ended;
      return nullptr;
    }
    // Before the hand-over, the walk alone may be reason enough for it: the walk's thread then
    // starts at this entry.
    if (phase_ == phase::one_by_one_first && has_walked_enough_to_hand_over()) return nullptr;
    advance_first_ = true;
    if (!passes_filters_before_size(walk.entry(), state_->rules)) continue;
    prepare_file(walk.entry(), file);
    file.size_to_check = true;
    score_prepared_file(file);
    if (!file.is_selected) continue;  // passed over by its size
    ++files_given_;
    give_narrow_path(file);
    return &file.result;
  }
}

// The walk on a thread of its own from where it stands, with one reader to start with; false,
// with nothing started and the walk where it was, where the walk's thread or a reader cannot be had.
bool scan_pipeline::start_reading_ahead() {
  shared_state& state = *state_;
  state.one_by_one.folder.reset();  // its folder's descriptor is the window's to use now
  state.descriptors.emplace(descriptor_room());
  state.scorer.emplace(state.policy, score_on_reader);
  state.scorer->reserve_path_room(2 * state.walk.entry().path.size() + 256);
  if (state.one_by_one.result.waited_for_device) state.scorer->count_read_that_waited();
  state.lister.emplace(
      listing_limits_of(state.policy),
      // Asked on the walk's thread only, which starts every reader and every helper. Helpers are
      // not kept to the processors the readers leave: they score files as readers do, or ask the
      // device for them where reads wait for it, and readers blocked on the device take none.
      [&state] { return may_start_thread(state.policy); },
      [&state](std::size_t listed_ahead) {
        // The most readers, not those started: helpers ask this on their own threads.
        return state.descriptors->fits(state.walk.open_listings(), 1, state.scorer->most_readers(), listed_ahead);
      });
  // The walk's current entry is done with: the walk's thread starts past it.
  if (advance_first_) state.walk.advance();
  advance_first_ = false;
  state.scorer->start_readers(state_);
  state.lister->keep_alive_while_helping(state_);
  if (state.scorer->reader_count() == 0 || !may_start_thread(state.policy) ||
      !state.walker.start([keep_alive = state_] { keep_alive->run_walk(); })) {
    state.scorer->end_readers(false);
    return false;
  }
  threads_running_ = true;
  return true;
}

// Each file as soon as it and every file before it are scored, whatever the walk is doing.
const score_result* scan_pipeline::next_read_ahead() {
  shared_state& state = *state_;
  for (;;) {
    state.scorer->take_oldest(state.taken);
    const taken_item& item = state.taken;
    if (item.is_end && !item.failure && state.walk_ran_out_of_memory) {
      make_room();
      return next_scored();
    }
    if (const score_result* given = give_taken()) return given;
    if (phase_ == phase::ended) return nullptr;
  }
}

// The files left in the window once the threads have gone, then the walk here.
const score_result* scan_pipeline::next_drained() {
  shared_state& state = *state_;
  bool was_scored = false;
  while (state.scorer->take_oldest_left(state.taken, was_scored)) {
    taken_item& item = state.taken;
    if (!item.is_end && !was_scored && !item.failure) {
      // Scored here as one by one would score it: what that raises is raised here.
      score_prepared_file(item.file);
    }
    if (item.is_end && !item.failure) continue;  // the walk's thread stopped: the walk goes on here
    if (const score_result* given = give_taken()) return given;
  }
  // Everything the threads held goes before the walk goes on.
  state.scorer.reset();
  taken_item emptied;
  std::swap(state.taken, emptied);  // its storage freed: an empty one assigned would keep it
  state.walk.set_aside_held_listings();  // what could not be set aside while the threads held memory
  give_free_heap_back();
  phase_ = state.walk.at_end() ? phase::ended : phase::one_by_one_rest;
  if (state.failure_not_handed_in) std::rethrow_exception(std::exchange(state.failure_not_handed_in, nullptr));
  return next_scored();
}

// The item just taken: its file where it was selected, its failure raised at its place, the end of
// the walk; null for a file passed over by its size. A reader that ran out of memory says nothing
// of its file, which is scored again here.
const score_result* scan_pipeline::give_taken() {
  taken_item& item = state_->taken;
  const bool reader_ran_out_of_memory = !item.is_end && item.failure && is_out_of_memory(item.failure);
  // Raised from the only reference left, so that the failure ends with its handling on this
  // thread, never with the last thread to let the shared state go.
  if (item.failure && !reader_ran_out_of_memory) std::rethrow_exception(std::exchange(item.failure, nullptr));
  if (item.is_end) {
    phase_ = phase::ended;
    return nullptr;
  }
  if (!item.file.is_selected) return nullptr;  // passed over by its size: nothing is written
  score_again_where_the_reader_lacked(item.file, reader_ran_out_of_memory);
  if (!item.file.is_selected) return nullptr;
  ++files_given_;
  give_narrow_path(item.file);
  return &item.file.result;
}

// The walk's thread stops where it stands (a walk waiting for room gives up), and every thread
// ends and its buffer and stack are freed.
bool scan_pipeline::make_room() {
  if (!threads_running_) return false;
  shared_state& state = *state_;
  state.walk_stopping.store(true, std::memory_order_relaxed);
  state.scorer->stop_taking();
  state.walker.join();
  threads_started_ = threads_started();
  helpers_started_ = state.lister->helpers_started();
  state.lister->drop_all();
  // A helper held in the system keeps listing ahead alive until it ends; the rest goes now.
  if (state.lister->end_helpers(true)) state.lister.reset();
  state.scorer->end_readers(false);
  threads_running_ = false;
  went_back_ = true;
  advance_first_ = state.walk_entry_done;
  phase_ = phase::draining;
  return true;
}

unsigned scan_pipeline::threads_started() const noexcept {
  if (!state_->scorer || !state_->lister) return threads_started_;
  const unsigned walker = threads_running_ ? 1 : 0;
  return walker + state_->scorer->readers_started() + state_->lister->helpers_started();
}

unsigned scan_pipeline::listing_helpers_started() const noexcept {
  return state_->lister ? state_->lister->helpers_started() : helpers_started_;
}

bool scan_pipeline::went_back_to_one_by_one() const noexcept {
  return went_back_;
}

}  // namespace queldrin
