// SPDX-License-Identifier: Apache-2.0
// The folder check, the entry type, the file filter and the walk itself, the same on every
// platform; the platform's backend answers the queries and reads the listings.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "walk/path_syntax.h"
#include "walk/walk_backend.h"

namespace queldrin {
namespace {

// What a status query's outcome means: its type, not_found for a missing path, the raised
// operation text for any other error.
path_type type_or_raise(const char* operation, native_view path, std::error_code code, path_type type) {
  if (!code) return type;
  if (backend::is_not_found(code)) return path_type::not_found;
  throw filesystem_operation_error(operation, path, code);
}

path_type status_for(const char* operation, const native_path& path) {
  path_type type = path_type::not_found;
  const std::error_code code = backend::query_type(path, type);
  return type_or_raise(operation, path, code, type);
}

}  // namespace

path_conversion_error path_conversion_error::of_native(std::error_code code, native_view native_text) {
  path_conversion_error error(code);
  error.native_text_ = native_text;
  return error;
}

path_conversion_error path_conversion_error::of_narrow(std::error_code code, std::string_view narrow_text) {
  path_conversion_error error(code);
  error.narrow_text_ = narrow_text;
  return error;
}

filesystem_operation_error::filesystem_operation_error(std::string operation, std::error_code code)
    : std::filesystem::filesystem_error(operation, code), operation_(std::move(operation)) {}

// The path is kept as plain text: a library path object keeps one part per component, which
// multiplies the memory of a long path with many separators.
filesystem_operation_error::filesystem_operation_error(std::string operation, native_view path,
                                                       std::error_code code)
    : std::filesystem::filesystem_error(operation, code),
      operation_(std::move(operation)),
      failed_path_(path) {}

bool exists(const native_path& path) {
  return status_for(operation_text::exists, path) != path_type::not_found;
}

path_type status(const native_path& path) {
  return status_for(operation_text::status, path);
}


bool is_valid_folder(const native_path& target_folder) {
  if (!exists(target_folder)) return false;
  return status(target_folder) == path_type::directory;
}

path_type entry_status(const directory_entry& entry) {
  if (entry.is_reparse_point) {
    path_type type = path_type::not_found;
    const std::error_code code = backend::query_entry_type(entry, type);
    return type_or_raise(operation_text::entry_status, entry.path, code, type);
  }
  if (entry.is_folder) return path_type::directory;
  return entry.is_other_kind ? path_type::other : path_type::regular_file;
}

std::uint64_t file_size(const native_path& path, std::size_t name_start, const open_folder* folder) {
  std::uint64_t size = 0;
  const std::error_code code = backend::query_entry_size(path, name_start, folder, size);
  if (code) throw filesystem_operation_error(operation_text::file_size, path, code);
  return size;
}

std::uint64_t file_size(const directory_entry& entry) {
  return file_size(entry.path, entry.name_start, entry.folder.get());
}

bool is_selected_file(const directory_entry& entry) {
  return passes_filters_before_size(entry) && file_size(entry) < max_scan_size;
}

// The entry's own name is where the listing put it, so its extension is read from there.
bool passes_filters_before_size(const directory_entry& entry) {
  const native_view name = native_view(entry.path).substr(entry.name_start);
  return entry_status(entry) == path_type::regular_file &&
         path_syntax::extension_of_file_name(name) == native_view(target_extension);
}

native_view path_extension(native_view path) {
  return path_syntax::extension_of_file_name(backend::file_name(path));
}

// The jobs of listing ahead, under one lock: a listing per folder is far slower than a lock.
// A job is waiting once the walk gives it, listing once a helper has taken it, then listed or
// failed; the walk frees it when it reaches the folder, or abandons it while it is being listed
// (the helper then closes what it opened). Waiting jobs are taken oldest first.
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
  std::array<job, most_jobs> all;
  std::uint64_t next_order = 0;
  bool stopping = false;
  unsigned most_helpers = 0;
  unsigned helpers_started = 0;
  unsigned helpers_idle = 0;
  std::function<bool()> start_helper;
  std::function<bool(std::size_t)> has_descriptors_for;
  std::size_t names_worth_listing_ahead = 0;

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

  // The jobs not free, each holding a descriptor or about to; changed under the lock, read by the
  // walk's thread without it.
  std::atomic<std::size_t> jobs_held{0};
  std::size_t held() const { return jobs_held.load(std::memory_order_relaxed); }

  void free_job(job& done) {
    if (done.state == job_state::free) return;
    if (done.listed != nullptr) backend::close_listing(done.listed);
    done.listed = nullptr;
    done.parent.reset();
    done.name.clear();
    done.state = job_state::free;
    jobs_held.fetch_sub(1, std::memory_order_relaxed);
  }

  // The walk has reached the folder: its listing as read ahead, or false for the walk to list it.
  bool take(const open_folder* parent, native_view name, backend::listing*& opened) {
    std::unique_lock<std::mutex> lock(guard);
    job* found = find(parent, name);
    if (found == nullptr) return false;
    changed.wait(lock, [found] { return found->state != job_state::listing; });
    const bool is_listed = found->state == job_state::listed;
    if (is_listed) {
      opened = found->listed;
      found->listed = nullptr;
    }
    free_job(*found);
    return is_listed;
  }

  // Jobs for the subfolders that the parent's listing has read and not yet given, in their order,
  // while there are free jobs and descriptors; a helper is started where none is idle.
  void give_from(const std::shared_ptr<const open_folder>& parent) {
    std::lock_guard<std::mutex> lock(guard);
    if (most_helpers == 0) return;  // nobody would take a job
    std::size_t looked_at = 0;
    bool gave = false;
    backend::for_each_unread_subfolder(parent->listing(), [&](native_view name) {
      if (++looked_at > 2 * most_jobs) return false;
      if (find(parent.get(), name) != nullptr) return true;
      job* free_one = nullptr;
      for (job& each : all) {
        if (each.state == job_state::free) free_one = &each;
      }
      if (free_one == nullptr || !has_descriptors_for(held() + 1)) return false;
      free_one->state = job_state::waiting;
      jobs_held.fetch_add(1, std::memory_order_relaxed);
      free_one->order = next_order++;
      free_one->parent = parent;
      free_one->name.assign(name);
      gave = true;
      return true;
    });
    if (!gave) return;
    if (helpers_idle == 0 && helpers_started < most_helpers) {
      if (start_helper()) {
        ++helpers_started;
      } else {
        most_helpers = helpers_started;
      }
    }
    changed.notify_all();
  }

  // Every job is let go, and their descriptors are closed before this returns.
  void drop_all() {
    std::unique_lock<std::mutex> lock(guard);
    for (job& each : all) {
      if (each.state == job_state::listing) {
        each.state = job_state::abandoned;
      } else if (each.state != job_state::abandoned) {
        free_job(each);
      }
    }
    changed.wait(lock, [this] { return held() == 0; });
  }
};

listing_ahead::listing_ahead(unsigned most_helpers, std::function<bool()> start_helper,
                             std::function<bool(std::size_t)> has_descriptors_for,
                             std::size_t names_worth_listing_ahead)
    : jobs_(std::make_unique<jobs>()) {
  jobs_->most_helpers = most_helpers;
  jobs_->names_worth_listing_ahead = names_worth_listing_ahead;
  jobs_->start_helper = std::move(start_helper);
  jobs_->has_descriptors_for = std::move(has_descriptors_for);
}

listing_ahead::~listing_ahead() {
  for (jobs::job& each : jobs_->all) jobs_->free_job(each);
}

std::size_t listing_ahead::descriptors_held() const noexcept {
  return jobs_->held();
}

void listing_ahead::drop_all() noexcept {
  jobs_->drop_all();
}

void listing_ahead::stop() noexcept {
  const std::lock_guard<std::mutex> lock(jobs_->guard);
  jobs_->stopping = true;
  jobs_->changed.notify_all();
}

void listing_ahead::run_helper() noexcept {
  jobs& shared = *jobs_;
  std::unique_lock<std::mutex> lock(shared.guard);
  for (;;) {
    if (shared.stopping) return;  // the walk is over: what waits is never needed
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
    backend::listing* opened = nullptr;
    bool is_listed = false;
    try {
      is_listed = !backend::open_and_read_sublisting(*next->parent, next->name, opened);
    } catch (...) {
      // No memory for its buffer: the walk lists the folder itself.
    }
    lock.lock();
    next->listed = is_listed ? opened : nullptr;
    if (next->state == jobs::job_state::abandoned) {
      shared.free_job(*next);
    } else {
      next->state = is_listed ? jobs::job_state::listed : jobs::job_state::failed;
    }
    shared.changed.notify_all();
  }
}

// One open listing per level of depth; a listing left by the walk stays open while an entry of
// it is still referred to. The current entry's path is one buffer that grows and shrinks with the
// walk, so an entry costs no allocation once the buffer has reached its size.
struct recursive_directory_iterator::listing_stack {
  struct level {
    std::shared_ptr<const open_folder> folder;
    std::size_t folder_length;  // length of this folder's path text inside the entry path
    std::size_t names_read = 0;
  };
  std::vector<level> levels;
  directory_entry current;
  std::shared_ptr<open_folder::open_count> listings_open = std::make_shared<open_folder::open_count>(0);
  std::function<void()> release_descriptors;
  listing_ahead::jobs* ahead = nullptr;

  void close_all() {
    levels.clear();
    current.folder.reset();
  }

  void push(backend::listing* opened, std::size_t folder_length) {
    // The listing is closed here if the shared folder cannot be made.
    std::shared_ptr<const open_folder> folder;
    try {
      folder = std::make_shared<const open_folder>(opened, listings_open);
    } catch (...) {
      backend::close_listing(opened);
      throw;
    }
    levels.push_back({std::move(folder), folder_length});
  }

  std::error_code push_target(const native_path& folder) {
    backend::listing* opened = nullptr;
    if (const std::error_code code = backend::open_listing(folder, opened)) return code;
    push(opened, folder.size());
    return {};
  }

  std::error_code push_subfolder(const directory_entry& folder_entry) {
    const std::shared_ptr<const open_folder>& parent = levels.back().folder;
    const native_view name = native_view(folder_entry.path).substr(folder_entry.name_start);
    backend::listing* opened = nullptr;
    std::error_code code;
    if (ahead == nullptr || !ahead->take(parent.get(), name, opened)) code = backend::open_sublisting(folder_entry, opened);
    if (code && backend::is_descriptor_shortage(code) && (release_descriptors || ahead != nullptr)) {
      if (ahead != nullptr) ahead->drop_all();
      if (release_descriptors) release_descriptors();
      code = backend::open_sublisting(folder_entry, opened);
    }
    if (code) return code;
    backend::set_aside(parent->listing());
    push(opened, folder_entry.path.size());
    return {};
  }

  // Moves to the next name of the deepest listing, climbing out of exhausted ones. An empty
  // stack afterwards means the walk is over. On a failure, reading_length is the length of the
  // path of the folder whose listing failed, a prefix of the current entry's path.
  std::error_code read_next(std::size_t& reading_length) {
    while (!levels.empty()) {
      const level& top = levels.back();
      reading_length = top.folder_length;
      backend::listed_name next;
      directory_entry facts;
      if (const std::error_code code = backend::read_listing(top.folder->listing(), next, facts)) return code;
      if (next.at_end) {
        const bool was_large = ahead != nullptr && top.names_read >= ahead->names_worth_listing_ahead;
        levels.pop_back();
        if (was_large && ahead != nullptr && !levels.empty()) ahead->give_from(levels.back().folder);
        continue;
      }
      ++levels.back().names_read;
      current.path.resize(top.folder_length);
      backend::append_name(current.path, next.name);
      current.name_start = current.path.size() - next.name.size();
      if (current.folder != top.folder) current.folder = top.folder;
      current.is_folder = facts.is_folder;
      current.is_link = facts.is_link;
      current.is_reparse_point = facts.is_reparse_point;
      current.is_other_kind = facts.is_other_kind;
      return {};
    }
    return {};
  }
};

recursive_directory_iterator::recursive_directory_iterator(const native_path& target_folder)
    : listings_(std::make_unique<listing_stack>()) {
  listings_->current.path = target_folder;
  std::error_code code = listings_->push_target(target_folder);
  std::size_t reading_length = 0;
  if (!code) code = listings_->read_next(reading_length);
  if (code) {
    listings_->close_all();
    throw filesystem_operation_error(operation_text::open_walk, target_folder, code);
  }
}

recursive_directory_iterator::~recursive_directory_iterator() = default;

std::size_t recursive_directory_iterator::open_listings() const noexcept {
  return listings_->listings_open->load(std::memory_order_acquire);
}

void recursive_directory_iterator::on_descriptor_shortage(std::function<void()> release_descriptors) {
  listings_->release_descriptors = std::move(release_descriptors);
}

void recursive_directory_iterator::list_ahead_with(listing_ahead* helpers) noexcept {
  listings_->ahead = helpers != nullptr && backend::lists_ahead ? helpers->jobs_.get() : nullptr;
}

bool recursive_directory_iterator::at_end() const noexcept {
  return listings_->levels.empty();
}

const directory_entry& recursive_directory_iterator::entry() const noexcept {
  return listings_->current;
}

void recursive_directory_iterator::advance() {
  listing_stack& walk = *listings_;
  if (walk.levels.empty()) return;
  std::error_code code;
  // The folder that failed: the one to be entered, else the one whose next name could not be read.
  std::size_t failed_folder_length = walk.current.path.size();
  if (walk.current.is_descended()) code = walk.push_subfolder(walk.current);
  if (!code) code = walk.read_next(failed_folder_length);
  if (code) {
    const native_path failed_folder = walk.current.path.substr(0, failed_folder_length);
    walk.close_all();
    throw filesystem_operation_error(operation_text::advance_walk, failed_folder, code);
  }
}

}  // namespace queldrin
