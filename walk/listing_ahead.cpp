// SPDX-License-Identifier: Apache-2.0
// Listing ahead: a few jobs under one lock, taken by helper threads oldest first, each a subfolder
// opened and its first names read; the walk takes a job's listing when it reaches the folder.
#include "walk/listing_ahead.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "walk/walk_backend.h"

namespace queldrin {

// One lock for every job: a listing per folder is far slower than a lock. A job is waiting once
// the walk gives it, listing once a helper has taken it, then listed or failed; the walk frees it
// when it reaches the folder, or abandons it while it is being listed (the helper then closes what
// it opened).
struct listing_ahead::jobs {
  enum class job_state { free, waiting, listing, listed, failed, abandoned };
  struct job {
    job_state state = job_state::free;
    std::uint64_t order = 0;
    std::shared_ptr<const open_folder> parent;
    native_path name;
    backend::listing* listed = nullptr;
  };

  std::mutex guard;
  std::condition_variable changed;
  std::vector<job> all;
  std::uint64_t next_order = 0;
  bool stopping = false;
  listing_ahead_limits limits;
  unsigned helpers_idle = 0;
  std::function<bool(std::size_t)> has_descriptors_for;

  // The jobs not free, each holding a descriptor or about to; changed under the lock, read by the
  // walk's thread without it.
  std::atomic<std::size_t> jobs_held{0};
  std::size_t held() const { return jobs_held.load(std::memory_order_relaxed); }

  job* find(const open_folder* parent, native_view name) {
    for (job& each : all) {
      if (each.state != job_state::free && each.state != job_state::abandoned && each.parent.get() == parent &&
          each.name == name) {
        return &each;
      }
    }
    return nullptr;
  }

  job* oldest_waiting() {
    job* oldest = nullptr;
    for (job& each : all) {
      if (each.state == job_state::waiting && (oldest == nullptr || each.order < oldest->order)) oldest = &each;
    }
    return oldest;
  }

  job* free_one() {
    for (job& each : all) {
      if (each.state == job_state::free) return &each;
    }
    return nullptr;
  }

  void free_job(job& done) {
    if (done.state == job_state::free) return;
    if (done.listed != nullptr) backend::close_listing(done.listed);
    done.listed = nullptr;
    done.parent.reset();
    done.name.clear();
    done.state = job_state::free;
    jobs_held.fetch_sub(1, std::memory_order_relaxed);
  }

  // Jobs for the subfolders that the parent's listing has read and not yet given, in their order,
  // while there are free jobs and descriptors; whether any was given.
  bool give_from(const std::shared_ptr<const open_folder>& parent) {
    std::size_t looked_at = 0;
    bool gave = false;
    backend::for_each_unread_subfolder(parent->listing(), [&](native_view name) {
      if (++looked_at > limits.names_looked_at_per_folder * limits.most_folders_ahead) return false;
      if (find(parent.get(), name) != nullptr) return true;
      job* given = free_one();
      if (given == nullptr || !has_descriptors_for(held() + 1)) return false;
      try {
        given->name.assign(name);
      } catch (const std::bad_alloc&) {
        return false;  // no memory for the name: the walk lists the folder itself
      }
      given->state = job_state::waiting;
      jobs_held.fetch_add(1, std::memory_order_relaxed);
      given->order = next_order++;
      given->parent = parent;
      gave = true;
      return true;
    });
    return gave;
  }
};

listing_ahead::listing_ahead(const listing_ahead_limits& limits, std::function<bool()> may_start_helper,
                             std::function<bool(std::size_t)> has_descriptors_for)
    : jobs_(std::make_unique<jobs>()), may_start_helper_(std::move(may_start_helper)) {
  jobs_->limits = limits;
  jobs_->has_descriptors_for = std::move(has_descriptors_for);
  jobs_->all.resize(limits.most_helpers == 0 ? 0 : limits.most_folders_ahead);
  helpers_.reserve(limits.most_helpers);
}

listing_ahead::~listing_ahead() {
  end_helpers(false);
  for (jobs::job& each : jobs_->all) jobs_->free_job(each);
}

void listing_ahead::keep_alive_while_helping(std::shared_ptr<const void> keep_alive) {
  keep_alive_ = keep_alive;
}

unsigned listing_ahead::helpers_started() const noexcept {
  return static_cast<unsigned>(helpers_.size());
}

std::size_t listing_ahead::descriptors_held() const noexcept {
  return jobs_->held();
}

// Every job is let go, and their descriptors are closed before this returns.
void listing_ahead::drop_all() noexcept {
  std::unique_lock<std::mutex> lock(jobs_->guard);
  for (jobs::job& each : jobs_->all) {
    if (each.state == jobs::job_state::listing) {
      each.state = jobs::job_state::abandoned;
    } else if (each.state != jobs::job_state::abandoned) {
      jobs_->free_job(each);
    }
  }
  jobs_->changed.wait(lock, [this] { return jobs_->held() == 0; });
}

bool listing_ahead::end_helpers(bool leave_busy_behind) noexcept {
  {
    const std::lock_guard<std::mutex> lock(jobs_->guard);
    jobs_->stopping = true;
    jobs_->changed.notify_all();
  }
  bool all_ended = true;
  for (std::unique_ptr<helper>& each : helpers_) {
    if (leave_busy_behind && !each->thread.is_started()) continue;
    if (leave_busy_behind) {
      all_ended = end_or_leave_behind(each->thread, each->activity) && all_ended;
    } else {
      each->thread.join();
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

void listing_ahead::folder_left(const std::shared_ptr<const open_folder>& parent, std::size_t names_held) noexcept {
  if (names_held < jobs_->limits.names_worth_listing_ahead) return;
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  if (jobs_->all.empty() || jobs_->stopping || !jobs_->give_from(parent)) return;
  if (jobs_->helpers_idle == 0 && !start_helper() && helpers_.empty()) {
    // Nobody will ever take a job: none is kept.
    for (jobs::job& each : jobs_->all) {
      if (each.state == jobs::job_state::waiting) jobs_->free_job(each);
    }
    jobs_->all.clear();
    return;
  }
  jobs_->changed.notify_all();
}

bool listing_ahead::take(const open_folder* parent, native_view name, backend::listing*& opened) noexcept {
  std::unique_lock<std::mutex> lock(jobs_->guard);
  jobs::job* found = jobs_->find(parent, name);
  if (found == nullptr) return false;
  jobs_->changed.wait(lock, [found] { return found->state != jobs::job_state::listing; });
  const bool is_listed = found->state == jobs::job_state::listed;
  if (is_listed) {
    opened = found->listed;
    found->listed = nullptr;
  }
  jobs_->free_job(*found);
  return is_listed;
}

void listing_ahead::run_helper(thread_activity& activity) noexcept {
  jobs& shared = *jobs_;
  std::unique_lock<std::mutex> lock(shared.guard);
  while (!shared.stopping) {
    jobs::job* next = shared.oldest_waiting();
    if (next == nullptr) {
      ++shared.helpers_idle;
      shared.changed.wait(lock);
      --shared.helpers_idle;
      continue;
    }
    // A job being listed is the helper's alone: the walk only marks it abandoned.
    next->state = jobs::job_state::listing;
    lock.unlock();
    activity.begin_work();
    backend::listing* opened = nullptr;
    bool is_listed = false;
    try {
      is_listed = !backend::open_and_read_sublisting(*next->parent, next->name, opened);
    } catch (...) {
      // No memory for its buffer: the walk lists the folder itself.
    }
    activity.end_work();
    lock.lock();
    next->listed = is_listed ? opened : nullptr;
    if (next->state == jobs::job_state::abandoned) {
      shared.free_job(*next);
    } else {
      next->state = is_listed ? jobs::job_state::listed : jobs::job_state::failed;
    }
    shared.changed.notify_all();
  }
  lock.unlock();
  activity.mark_ended();
}

}  // namespace queldrin
