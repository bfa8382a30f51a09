// SPDX-License-Identifier: Apache-2.0
// Walking ahead: jobs under one lock, taken by helper threads oldest first, each a subfolder walked
// whole; the walk takes what was kept of a job when it reaches the folder.
#include "walk/listing_ahead.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "walk/name_pattern.h"
#include "walk/walk_backend.h"
#include "walk/walked_subtree.h"

namespace queldrin {

// One lock for every job, taken once per subfolder given and once per subfolder reached, never
// inside a helper's walk. A job is waiting once the walk gives it, walking once a helper has taken
// it, then walked or given back; the walk frees it when it reaches the folder, or abandons it
// while it is being walked (the helper then stops at its next entry and frees what it kept).
struct listing_ahead::jobs {
  enum class job_state { free, waiting, walking, walked, given_back, abandoned };
  struct job {
    job_state state = job_state::free;
    std::uint64_t order = 0;
    std::shared_ptr<const open_folder> parent;
    native_path name;
    native_path path;
    std::shared_ptr<const walk_ahead_context> context;
    const job* giver = nullptr;  // the job whose helper gave it, none where the walk did
    std::unique_ptr<walked_subtree> walked;
    std::atomic<bool> stop{false};  // the walk no longer wants it: set under the lock, read without
    std::atomic<bool> awaited{false};  // the walk waits for it: set under the lock, read without
  };

  std::mutex guard;
  // Two waits, so that a job's end wakes only the walk, and a job given only the helpers.
  std::condition_variable changed;  // the walk's: a job being walked has ended
  std::condition_variable given;    // the helpers': a job waits, or the helpers stop
  std::unique_ptr<job[]> all;
  std::size_t job_count = 0;
  std::uint64_t next_order = 0;
  std::size_t taken_walked = 0;  // the walk's own count
  std::atomic<bool> stopping{false};
  listing_ahead_limits limits;
  std::atomic<unsigned> helpers_idle{0};
  std::function<bool(std::size_t)> has_descriptors_for;

  // The jobs not free, each holding descriptors or about to; changed under the lock, read by the
  // walk's thread without it.
  std::atomic<std::size_t> jobs_held{0};
  std::size_t held() const { return jobs_held.load(std::memory_order_relaxed); }

  std::span<job> each_job() { return {all.get(), job_count}; }

  job* find(const open_folder* parent, native_view name) {
    for (job& each : each_job()) {
      if (each.state != job_state::free && each.state != job_state::abandoned && each.parent.get() == parent &&
          each.name == name) {
        return &each;
      }
    }
    return nullptr;
  }

  job* oldest_waiting() {
    job* oldest = nullptr;
    for (job& each : each_job()) {
      if (each.state == job_state::waiting && (oldest == nullptr || each.order < oldest->order)) oldest = &each;
    }
    return oldest;
  }

  std::size_t count_waiting() {
    std::size_t waiting = 0;
    for (const job& each : each_job()) waiting += each.state == job_state::waiting ? 1 : 0;
    return waiting;
  }

  job* free_one() {
    for (job& each : each_job()) {
      if (each.state == job_state::free) return &each;
    }
    return nullptr;
  }

  void free_job(job& done) {
    if (done.state == job_state::free) return;
    done.walked.reset();
    done.parent.reset();
    done.name.clear();
    done.path.clear();
    done.context.reset();
    done.giver = nullptr;
    done.stop.store(false, std::memory_order_relaxed);
    done.awaited.store(false, std::memory_order_relaxed);
    done.state = job_state::free;
    jobs_held.fetch_sub(1, std::memory_order_relaxed);
  }

  // Jobs for the subfolders that the parent's listing has read and not yet given, in their order,
  // while there are free jobs and descriptors; whether any was given. The look takes one pointer,
  // so that it costs no allocation at every folder the walk enters.
  struct giving {
    jobs& shared;
    const std::shared_ptr<const open_folder>& parent;
    native_view parent_prefix;
    const std::shared_ptr<const walk_ahead_context>& context;
    std::vector<native_path>* given_away;
    const job* giver;
    std::size_t looked_at = 0;
    std::size_t gave = 0;
    bool stopped_short = false;  // names were left unlooked at, or a subfolder could not be given

    bool give(native_view name) {
      if (++looked_at > shared.limits.names_looked_at_per_folder * shared.limits.most_folders_ahead) {
        stopped_short = true;
        return false;
      }
      // A folder the walk passes over would hold its job, and what it kept, until the end.
      if (context->rules.excluded.excludes(below_target(parent_prefix, context->target_length), name)) return true;
      if (shared.find(parent.get(), name) != nullptr) return true;
      stopped_short = true;  // until it is given
      job* given = shared.free_one();
      if (given == nullptr || !shared.has_descriptors_for(shared.held() + 1)) return false;
      try {
        // The giver's walk must know every subfolder it gave, or it would walk one twice.
        if (given_away != nullptr) given_away->emplace_back(name);
      } catch (const std::bad_alloc&) {
        return false;
      }
      try {
        given->name.assign(name);
        given->path.reserve(parent_prefix.size() + name.size());
        given->path.assign(parent_prefix);
        given->path.append(name);
      } catch (const std::bad_alloc&) {
        given->name.clear();
        given->path.clear();
        if (given_away != nullptr) given_away->pop_back();
        return false;  // no memory for the name: the walk walks the folder itself
      }
      given->state = job_state::waiting;
      shared.jobs_held.fetch_add(1, std::memory_order_relaxed);
      given->order = shared.next_order++;
      given->parent = parent;
      given->context = context;
      given->giver = giver;
      ++gave;
      stopped_short = false;
      return true;
    }
  };

  // What giving the unread subfolders of parent came to, and how many jobs were given.
  offer_outcome give_from(std::size_t& gave, const std::shared_ptr<const open_folder>& parent,
                          native_view parent_prefix, const std::shared_ptr<const walk_ahead_context>& context,
                          std::vector<native_path>* given_away, const job* giver) {
    giving look{.shared = *this,
                .parent = parent,
                .parent_prefix = parent_prefix,
                .context = context,
                .given_away = given_away,
                .giver = giver};
    backend::for_each_unread_subfolder(parent->listing(), [&look](native_view name) { return look.give(name); });
    gave = look.gave;
    if (look.gave > 0) return offer_outcome::gave;
    return look.stopped_short ? offer_outcome::no_room : offer_outcome::nothing_to_give;
  }

  // The jobs that giver's helper gave, and theirs in turn, once giver's subfolder will be walked
  // by the walk itself: nobody would take them. One being walked is stopped, and its helper lets
  // go of its own when it stops.
  void cancel_given_by(const job* giver) {
    for (job& each : each_job()) {
      if (each.giver != giver || each.state == job_state::free || each.state == job_state::abandoned) continue;
      if (each.state == job_state::walking) {
        each.state = job_state::abandoned;
        each.stop.store(true, std::memory_order_relaxed);
        each.giver = nullptr;
      } else {
        cancel_given_by(&each);
        free_job(each);
      }
    }
  }

  // The walk has taken what was kept of taken: the jobs its helper gave are the walk's to take now.
  void hand_over_given_by(const job* taken) {
    for (job& each : each_job()) {
      if (each.giver == taken) each.giver = nullptr;
    }
  }
};

listing_ahead::listing_ahead(const listing_ahead_limits& limits, std::function<bool()> may_start_helper,
                             std::function<bool(std::size_t)> has_descriptors_for)
    : jobs_(std::make_unique<jobs>()), may_start_helper_(std::move(may_start_helper)) {
  jobs_->limits = limits;
  jobs_->has_descriptors_for = std::move(has_descriptors_for);
  jobs_->job_count = limits.most_helpers == 0 ? 0 : limits.most_folders_ahead;
  if (jobs_->job_count > 0) jobs_->all = std::make_unique<jobs::job[]>(jobs_->job_count);
  helpers_.reserve(limits.most_helpers);
}

listing_ahead::~listing_ahead() {
  end_helpers(false);
  for (jobs::job& each : jobs_->each_job()) jobs_->free_job(each);
}

void listing_ahead::keep_alive_while_helping(std::shared_ptr<const void> keep_alive) {
  keep_alive_ = keep_alive;
}

unsigned listing_ahead::helpers_started() const noexcept {
  return static_cast<unsigned>(helpers_.size());
}

std::size_t listing_ahead::subfolders_taken_walked() const noexcept {
  return jobs_->taken_walked;
}

std::size_t listing_ahead::descriptors_held() const noexcept {
  return jobs_->held();
}

// Every job is let go, and their descriptors are closed before this returns.
void listing_ahead::drop_all() noexcept {
  std::unique_lock<std::mutex> lock(jobs_->guard);
  for (jobs::job& each : jobs_->each_job()) {
    each.giver = nullptr;
    if (each.state == jobs::job_state::walking) {
      each.state = jobs::job_state::abandoned;
      each.stop.store(true, std::memory_order_relaxed);
    } else if (each.state != jobs::job_state::abandoned) {
      jobs_->free_job(each);
    }
  }
  jobs_->changed.wait(lock, [this] { return jobs_->held() == 0; });
}

void listing_ahead::ask_helpers_to_end() noexcept {
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  jobs_->stopping = true;
  jobs_->given.notify_all();
  jobs_->changed.notify_all();
}

bool listing_ahead::end_helpers(bool leave_busy_behind, thread_memory_at_join memory) noexcept {
  ask_helpers_to_end();
  bool all_ended = true;
  for (std::unique_ptr<helper>& each : helpers_) {
    if (leave_busy_behind && !each->thread.is_started()) continue;
    if (leave_busy_behind) {
      all_ended = end_or_leave_behind(each->thread, each->activity, memory) && all_ended;
    } else {
      each->thread.join(memory);
    }
  }
  return all_ended;
}

// The walk's thread, under the lock: a helper where none is idle, while the limits and the
// memory rule allow one; a helper that cannot be had is one listing ahead does without.
bool listing_ahead::start_helper() noexcept {
  if (helpers_.size() >= jobs_->limits.most_helpers || !may_start_helper_()) return false;
  std::unique_ptr<helper> started(new (std::nothrow) helper);
  if (!started) return false;
  helper& self = *started;
  if (!self.thread.start([this, &self, keep_alive = keep_alive_.lock()] { run_helper(self.activity); })) return false;
  helpers_.push_back(std::move(started));  // within the room reserved: cannot raise
  return true;
}

// The walk is about to wait for the dialogue, not for a helper, while jobs wait for a helper and
// none is idle: each job that waits beyond the helpers there are would wait as long as the walk,
// so a helper for it pays. One at a time, as at a wait for a job, would leave the jobs waiting for
// as long as the walk waits for room again and again.
void listing_ahead::help_while_walk_waits() noexcept {
  if (jobs_->held() == 0 || helpers_.size() >= jobs_->limits.most_helpers) return;  // no lock
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  if (jobs_->stopping.load(std::memory_order_relaxed) || jobs_->helpers_idle.load(std::memory_order_relaxed) != 0) {
    return;
  }
  const std::size_t waiting = jobs_->count_waiting();
  while (waiting > helpers_.size() && start_helper()) {
  }
}

listing_ahead::offer_outcome listing_ahead::offer_subfolders(const std::shared_ptr<const open_folder>& parent,
                                                             native_view parent_prefix,
                                                             const std::shared_ptr<const walk_ahead_context>& context,
                                                             std::vector<native_path>* given_away,
                                                             const void* giver) noexcept {
  // Without the lock first: while every job is held, as it mostly is in a large tree, there is
  // nothing to give, and the walk pays nothing for the folder; a helper gives only to a helper
  // that is idle, so that it walks on itself while every helper is busy, and starts none: only
  // the walk's own waits say that another helper pays.
  if (jobs_->job_count == 0 || jobs_->held() == jobs_->job_count) return offer_outcome::no_room;
  if (given_away != nullptr && jobs_->helpers_idle.load(std::memory_order_relaxed) == 0) return offer_outcome::no_room;
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  if (jobs_->stopping.load(std::memory_order_relaxed)) return offer_outcome::no_room;
  // A helper whose own job is abandoned gives nothing more: the walk waits for every job to go.
  const auto* giver_job = static_cast<const jobs::job*>(giver);
  if (giver_job != nullptr && giver_job->stop.load(std::memory_order_relaxed)) return offer_outcome::no_room;
  std::size_t given = 0;
  const offer_outcome outcome = jobs_->give_from(given, parent, parent_prefix, context, given_away, giver_job);
  if (outcome != offer_outcome::gave) return outcome;
  // One helper more at most where none is idle; the walk starts others as it finds itself waiting.
  if (given_away == nullptr && jobs_->helpers_idle.load(std::memory_order_relaxed) == 0) start_helper();
  if (helpers_.empty()) {
    // Nobody will ever take a job: none is kept.
    for (jobs::job& each : jobs_->each_job()) {
      if (each.state == jobs::job_state::waiting) jobs_->free_job(each);
    }
    jobs_->job_count = 0;
    return offer_outcome::no_room;
  }
  if (given == 1) {
    jobs_->given.notify_one();
  } else {
    jobs_->given.notify_all();
  }
  return outcome;
}

bool listing_ahead::take_back(const open_folder* parent, native_view name) noexcept {
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  jobs::job* found = jobs_->find(parent, name);
  if (found == nullptr || found->state != jobs::job_state::waiting) return false;
  jobs_->free_job(*found);
  return true;
}

bool listing_ahead::take(const open_folder* parent, native_view name, std::unique_ptr<walked_subtree>& walked) noexcept {
  if (jobs_->held() == 0) return false;  // the walk's own count: no job, no lock
  std::unique_lock<std::mutex> lock(jobs_->guard);
  jobs::job* found = jobs_->find(parent, name);
  if (found == nullptr) return false;
  // The walk is about to wait while more jobs wait for a helper than there are helpers: another
  // helper pays. Where jobs come a few at a time (folders of few subfolders), a wait is short.
  if (found->state == jobs::job_state::walking && jobs_->helpers_idle.load(std::memory_order_relaxed) == 0 &&
      jobs_->count_waiting() > helpers_.size()) {
    start_helper();
  }
  // Only the walk frees a job it can find (its giver is the walk, or was taken by it), so found is
  // still the same job when the wait ends.
  found->awaited.store(true, std::memory_order_relaxed);
  jobs_->changed.wait(lock, [found] { return found->state != jobs::job_state::walking; });
  const bool is_walked = found->state == jobs::job_state::walked;
  if (is_walked) {
    walked = std::move(found->walked);
    jobs_->hand_over_given_by(found);
    ++jobs_->taken_walked;
  }
  jobs_->free_job(*found);
  return is_walked;
}

void listing_ahead::run_helper(thread_activity& activity) noexcept {
  jobs& shared = *jobs_;
  // The buffer its files are scored through, had at the first job that asks for one: without it,
  // the helper only lists.
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t buffer_size = 0;
  std::unique_lock<std::mutex> lock(shared.guard);
  while (!shared.stopping.load(std::memory_order_relaxed)) {
    jobs::job* next = shared.oldest_waiting();
    if (next == nullptr) {
      shared.helpers_idle.fetch_add(1, std::memory_order_relaxed);
      shared.given.wait(lock);
      shared.helpers_idle.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // A job being walked is the helper's alone: the walk only marks it abandoned.
    next->state = jobs::job_state::walking;
    lock.unlock();
    activity.begin_work();
    std::unique_ptr<walked_subtree> walked;
    bool is_walked = false;
    if (buffer_size == 0 && next->context->scoring.score) {
      buffer.reset(new (std::nothrow) unsigned char[next->context->scoring.buffer_size]);
      if (buffer) buffer_size = next->context->scoring.buffer_size;
    }
    try {
      walked = std::make_unique<walked_subtree>();
      const auto go_on = [&shared, next] {
        return !next->stop.load(std::memory_order_relaxed) && !shared.stopping.load(std::memory_order_relaxed);
      };
      const auto has_room = [&shared] { return shared.has_descriptors_for(0); };
      const auto is_awaited = [next] { return next->awaited.load(std::memory_order_relaxed); };
      is_walked = walk_subtree_ahead(next->context, next->parent, next->name, next->path,
                                     shared.limits.most_items_per_folder, go_on, has_room, this, next,
                                     std::span<unsigned char>(buffer.get(), buffer_size), is_awaited, *walked);
    } catch (...) {
      // No memory for what it keeps: the walk walks the folder itself.
    }
    if (!is_walked) walked.reset();  // its folders closed before the walk is told
    activity.end_work();
    lock.lock();
    next->walked = std::move(walked);
    // What it gave is nobody's to take where the walk will walk its folder itself: given back, or
    // abandoned, even where the walk of it came to its end first.
    if (!is_walked || next->state == jobs::job_state::abandoned) shared.cancel_given_by(next);
    if (next->state == jobs::job_state::abandoned) {
      shared.free_job(*next);
    } else {
      next->state = is_walked ? jobs::job_state::walked : jobs::job_state::given_back;
    }
    shared.changed.notify_all();
  }
  lock.unlock();
  activity.mark_ended();
}

}  // namespace queldrin
