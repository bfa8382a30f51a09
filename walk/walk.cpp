// SPDX-License-Identifier: Apache-2.0
// The folder check, the entry type, the file filter and the walk itself, the same on every
// platform; the platform's backend answers the queries and reads the listings.
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "walk/listing_ahead.h"
#include "walk/name_pattern.h"
#include "walk/path_syntax.h"
#include "walk/walk_backend.h"
#include "walk/walked_subtree.h"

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

namespace {

// The extension, letter for letter, or with ASCII letters of either case where the rules say so.
bool is_target_extension(native_view extension, bool ignore_case) {
  const native_view target = target_extension;
  if (extension.size() != target.size()) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    native_char c = extension[i];
    if (ignore_case && c >= 'A' && c <= 'Z') c = static_cast<native_char>(c - 'A' + 'a');
    if (c != target[i]) return false;
  }
  return true;
}

bool has_target_name(native_view name, const selection_rules& rules) {
  return is_target_extension(path_syntax::extension_of_file_name(name), rules.ignore_case);
}

// The entry's own name is where the listing put it, so its extension is read from there.
native_view name_of(const directory_entry& entry) {
  return native_view(entry.path).substr(entry.name_start);
}

// Whether an entry of these kinds (as the listing typed it) and this name could pass
// passes_filters_before_size or raise for it: every link and other reparse point, whatever its
// name, since its type is queried before its name is looked at, and that query may fail.
bool may_pass_by_kind_and_name(const directory_entry& kinds, native_view name, const selection_rules& rules) {
  if (kinds.is_reparse_point) return true;
  return !kinds.is_folder && !kinds.is_other_kind && has_target_name(name, rules);
}

}  // namespace

bool passes_filters_before_size(const directory_entry& entry, const selection_rules& rules) {
  return entry_status(entry) == path_type::regular_file && has_target_name(name_of(entry), rules);
}

bool may_pass_filters_before_size(const directory_entry& entry, const selection_rules& rules) {
  return may_pass_by_kind_and_name(entry, name_of(entry), rules);
}

native_view path_extension(native_view path) {
  return path_syntax::extension_of_file_name(backend::file_name(path));
}

// One open listing per level of depth; a listing left by the walk stays open while an entry of
// it is still referred to. The current entry's path is one buffer that grows and shrinks with the
// walk, so an entry costs no allocation once the buffer has reached its size. An advance that runs
// out of memory leaves the walk where it was, so that it can be tried again: the subfolder entered
// is not entered twice, and a name is taken from its listing only once room for it is there.
struct recursive_directory_iterator::listing_stack {
  struct level {
    std::shared_ptr<const open_folder> folder;
    std::size_t folder_length;  // length of this folder's path text inside the entry path
    std::vector<native_path> given_away;  // a helper's walk: subfolders here given to other helpers
    std::size_t names_start = 0;  // where the names this folder lists begin in their paths
  };
  // A subfolder walked ahead: its items are given while no level is above the levels under it
  // (a subfolder among them that the walk enters itself is a level above them until it is left).
  struct replay {
    std::unique_ptr<walked_subtree> walked;
    std::size_t next = 0;
    std::size_t levels_under = 0;
  };
  std::vector<level> levels;
  // The shallowest levels whose listings have read no subfolder to give since they last read on:
  // offers go from the first level after them, and reading on at a level makes it one of them no more.
  std::size_t levels_with_nothing_to_give = 0;
  std::vector<replay> replays;
  selection_rules rules;
  bool yields_only_entries_that_may_be_selected = false;
  std::uint64_t names_read = 0;
  std::uint64_t names_read_past_in_a_row = 0;
  std::uint64_t target_device = 0;  // with one_file_system: the device of the target folder
  std::size_t target_length = 0;    // of the target folder's path, which begins every entry's
  directory_entry current;
  bool current_entered = false;  // the current entry's folder is the deepest level already
  backend::listing_buffer spare_buffer;  // between the listing left and the next one read
  std::shared_ptr<open_folder::open_count> listings_open = std::make_shared<open_folder::open_count>(0);
  std::function<void()> release_descriptors;
  listing_ahead* ahead = nullptr;
  std::shared_ptr<const walk_ahead_context> ahead_context;  // set with ahead; each job holds it
  // A helper's walk gives subfolders away to other helpers and takes none; its job is giver.
  bool is_helper_walk = false;
  const void* giver = nullptr;

  void close_all() {
    levels.clear();
    replays.clear();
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
    levels.push_back({.folder = std::move(folder), .folder_length = folder_length, .given_away = {}, .names_start = 0});
  }

  std::error_code push_target(const native_path& folder) {
    backend::listing* opened = nullptr;
    if (const std::error_code code = backend::open_listing(folder, opened)) return code;
    if (rules.one_file_system) target_device = backend::device_of(*opened);
    push(opened, folder.size());
    return {};
  }

  // Subfolders for helpers to walk, from the shallowest folder open that has some unread: the
  // subfolders of a shallower folder are the larger subtrees, and the later ones to be reached.
  void offer_subfolders_ahead(native_view entered_path) {
    for (; levels_with_nothing_to_give < levels.size(); ++levels_with_nothing_to_give) {
      level& each = levels[levels_with_nothing_to_give];
      const listing_ahead::offer_outcome outcome =
          ahead->offer_subfolders(each.folder, entered_path.substr(0, each.names_start), ahead_context,
                                  is_helper_walk ? &each.given_away : nullptr, giver);
      if (outcome != listing_ahead::offer_outcome::nothing_to_give) return;
    }
  }

  // The folder that listed the entry is its parent: the deepest level, or, for a subfolder that a
  // helper gave away, that helper's own open folder.
  std::error_code push_subfolder(const directory_entry& folder_entry) {
    const std::shared_ptr<const open_folder>& parent = folder_entry.folder;
    const native_view name = native_view(folder_entry.path).substr(folder_entry.name_start);
    if (ahead != nullptr && !is_helper_walk) {
      replays.reserve(replays.size() + 1);  // first: a subfolder taken is never lost for want of room
      std::unique_ptr<walked_subtree> taken;
      if (ahead->take(parent.get(), name, taken)) {
        replays.push_back({.walked = std::move(taken), .next = 0, .levels_under = levels.size()});
        // The job it held is free again: the helpers walk on ahead of the walk, and do not wait
        // until it next enters a folder itself.
        const std::function<bool()>& offers = ahead_context->scoring.offers_as_it_takes;
        if (!offers || offers()) offer_subfolders_ahead(folder_entry.path);
        return {};
      }
    }
    backend::listing* opened = nullptr;
    std::error_code code = backend::open_sublisting(folder_entry, opened);
    // A helper's walk that runs short gives its folder back instead: letting every job go would
    // wait for its own.
    const bool may_drop_jobs = ahead != nullptr && !is_helper_walk;
    if (code && backend::is_descriptor_shortage(code) && (release_descriptors || may_drop_jobs)) {
      if (may_drop_jobs) ahead->drop_all();
      if (release_descriptors) release_descriptors();
      code = backend::open_sublisting(folder_entry, opened);
    }
    if (code) return code;
    if (rules.one_file_system && backend::device_of(*opened) != target_device) {
      backend::close_listing(opened);  // on another device: listed, never entered
      return {};
    }
    if (ahead != nullptr) offer_subfolders_ahead(folder_entry.path);
    backend::set_aside(parent->listing(), spare_buffer);
    push(opened, folder_entry.path.size());
    return {};
  }

  // The next item of the deepest subfolder walked ahead, as the current entry; false once none is
  // left. A failure is raised at its place, and ends the walk unless the rules keep going; a
  // subfolder that its helper gave away is entered, as any subfolder, by the next advance.
  bool take_next_walked() {
    replay& top = replays.back();
    if (top.next == top.walked->items.size()) {
      replays.pop_back();
      return false;
    }
    walked_subtree::item& next = top.walked->items[top.next];
    current_entered = true;
    if (next.failure) {
      ++top.next;
      const std::exception_ptr failure = std::move(next.failure);
      if (!rules.keep_going) close_all();
      std::rethrow_exception(failure);
    }
    // Out of memory for the path, the item stays the next one, and current is as it was. The kept
    // entry has no path of its own, so current takes everything else from it and keeps its path.
    current.path.assign(top.walked->paths, next.path_start, next.path_length);
    ++top.next;
    native_path path = std::move(current.path);
    current = std::move(next.entry);
    current.path = std::move(path);
    current_entered = false;
    return true;
  }

  // A helper's walk: whether the current entry is a subfolder it gave away that is another
  // helper's to walk; one it gave that no helper has taken is its own to walk again.
  bool is_still_given_away(const directory_entry& entry) {
    std::vector<native_path>& given = levels.back().given_away;
    if (given.empty()) return false;
    const native_view name = native_view(entry.path).substr(entry.name_start);
    const auto found = std::find(given.begin(), given.end(), name);
    if (found == given.end()) return false;
    if (!ahead->take_back(entry.folder.get(), name)) return true;
    given.erase(found);
    return false;
  }

  void advance();

  // The folder of the current entry's path (the level's) below the target, and the name it lists.
  bool is_excluded(const level& listed_in, native_view name) const noexcept {
    const native_view folder_path = native_view(current.path).substr(0, listed_in.folder_length);
    return rules.excluded.excludes(below_target(folder_path, target_length), name);
  }

  // An entry that is no folder and that the filters would pass over by its kind and name alone,
  // with no query of it: nothing about it can be selected or fail.
  bool can_never_be_selected(native_view name, const directory_entry& facts) const {
    return yields_only_entries_that_may_be_selected && !facts.is_folder &&
           !may_pass_by_kind_and_name(facts, name, rules);
  }

  // Moves to the next name of the deepest listing, climbing out of exhausted ones. An empty
  // stack afterwards means the walk is over. On a failure, reading_length is the length of the
  // path of the folder whose listing failed, a prefix of the current entry's path.
  std::error_code read_next(std::size_t& reading_length) {
    for (;;) {
      if (!replays.empty() && levels.size() == replays.back().levels_under) {
        if (take_next_walked()) return {};
        continue;
      }
      if (levels.empty()) return {};
      level& top = levels.back();
      levels_with_nothing_to_give = std::min(levels_with_nothing_to_give, levels.size() - 1);
      reading_length = top.folder_length;
      current.path.reserve(top.folder_length + backend::longest_name + 1);
      backend::listed_name next;
      directory_entry facts;
      if (const std::error_code code = backend::read_listing(top.folder->listing(), spare_buffer, next, facts)) return code;
      if (next.at_end) {
        // Its buffer goes now: the entries that still refer to the folder need only its descriptor.
        backend::set_aside(top.folder->listing(), spare_buffer);
        levels.pop_back();
        levels_with_nothing_to_give = std::min(levels_with_nothing_to_give, levels.size());
        continue;
      }
      ++names_read;
      if (!rules.excluded.empty() && is_excluded(top, next.name)) continue;
      if (can_never_be_selected(next.name, facts) && names_read_past_in_a_row < names_read_past_at_once) {
        ++names_read_past_in_a_row;
        continue;
      }
      names_read_past_in_a_row = 0;
      current_entered = false;
      current.path.resize(top.folder_length);
      backend::append_name(current.path, next.name);
      current.name_start = current.path.size() - next.name.size();
      top.names_start = current.name_start;
      if (current.folder != top.folder) current.folder = top.folder;
      current.is_folder = facts.is_folder;
      current.is_link = facts.is_link;
      current.is_reparse_point = facts.is_reparse_point;
      current.is_other_kind = facts.is_other_kind;
      current.scored = {};
      return {};
    }
  }
};

recursive_directory_iterator::recursive_directory_iterator(const native_path& target_folder,
                                                           const selection_rules& rules, yielded entries)
    : listings_(std::make_unique<listing_stack>()) {
  listings_->rules = rules;
  listings_->target_length = target_folder.size();
  listings_->yields_only_entries_that_may_be_selected = entries == yielded::entries_that_may_be_selected;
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

std::uint64_t recursive_directory_iterator::names_read() const noexcept {
  return listings_->names_read;
}

std::size_t recursive_directory_iterator::open_listings() const noexcept {
  return listings_->listings_open->load(std::memory_order_acquire);
}

void recursive_directory_iterator::set_aside_held_listings() noexcept {
  std::vector<listing_stack::level>& levels = listings_->levels;
  backend::listing_buffer freed;  // goes with this call: the room is what is wanted
  for (std::size_t level = 0; level + 1 < levels.size(); ++level) {
    backend::set_aside(levels[level].folder->listing(), freed);
    freed.bytes.reset();
  }
}

void recursive_directory_iterator::on_descriptor_shortage(std::function<void()> release_descriptors) {
  listings_->release_descriptors = std::move(release_descriptors);
}

void recursive_directory_iterator::list_ahead_with(listing_ahead* helpers, cached_scoring scoring) {
  listing_stack& walk = *listings_;
  walk.ahead = backend::lists_ahead ? helpers : nullptr;
  if (walk.ahead != nullptr) {
    walk.ahead_context = std::make_shared<const walk_ahead_context>(
        walk_ahead_context{.rules = walk.rules,
                           .target_device = walk.target_device,
                           .target_length = walk.target_length,
                           .listings_open = walk.listings_open,
                           .scoring = std::move(scoring)});
    // A walk handed over mid-folder has entered none yet: the subfolders already read wait for
    // helpers from now, not from the next folder it enters (after every file of this one).
    if (!walk.levels.empty()) walk.offer_subfolders_ahead(walk.current.path);
  }
}

bool recursive_directory_iterator::at_end() const noexcept {
  return listings_->levels.empty();
}

const directory_entry& recursive_directory_iterator::entry() const noexcept {
  return listings_->current;
}

void recursive_directory_iterator::advance() {
  listings_->advance();
}

void recursive_directory_iterator::listing_stack::advance() {
  listing_stack& walk = *this;
  if (walk.levels.empty()) return;
  std::error_code code;
  // The folder that failed: the one to be entered, else the one whose next name could not be read.
  std::size_t failed_folder_length = walk.current.path.size();
  bool entering_failed = false;
  if (walk.current.is_descended() && !walk.current_entered) {
    code = walk.push_subfolder(walk.current);
    walk.current_entered = !code;
    entering_failed = static_cast<bool>(code);
  }
  if (!code) code = walk.read_next(failed_folder_length);
  if (!code) return;
  const native_path failed_folder = walk.current.path.substr(0, failed_folder_length);
  if (!walk.rules.keep_going) {
    walk.close_all();
  } else {
    // The folder that failed is passed over: one that could not be entered stays unentered, one
    // whose listing failed is left, and the next advance goes on with the names after it.
    if (!entering_failed) walk.levels.pop_back();
    walk.current_entered = true;
  }
  throw filesystem_operation_error(operation_text::advance_walk, failed_folder, code);
}

}  // namespace queldrin

namespace queldrin {

// False once most_items are kept: the folder is then given back.
bool walked_subtree::keep_entry(const directory_entry& entry, std::size_t most_items) {
  if (items.size() == most_items) return false;
  const std::size_t path_start = paths.size();
  paths.append(entry.path);
  // A file scored already is never opened again: its folder may close as soon as it is listed.
  items.push_back({.entry = {.path = {},
                             .name_start = entry.name_start,
                             .folder = entry.scored.is_scored ? nullptr : entry.folder,
                             .is_folder = entry.is_folder,
                             .is_link = entry.is_link,
                             .is_reparse_point = entry.is_reparse_point,
                             .is_other_kind = entry.is_other_kind,
                             .scored = entry.scored},
                   .path_start = path_start,
                   .path_length = entry.path.size(),
                   .failure = nullptr});
  return true;
}

bool walked_subtree::keep_failure(std::exception_ptr failure, std::size_t most_items) {
  if (items.size() == most_items) return false;
  items.push_back({.entry = {}, .path_start = 0, .path_length = 0, .failure = std::move(failure)});
  return true;
}

// The file's descriptor counts among the listings while it is open, so that the descriptor budget
// sees it as it sees a helper's listing; it is opened only where the budget has room beside it.
template <typename Score>
void score_one_ahead(const walk_ahead_context& context, const std::function<bool()>& has_room, const Score& score) {
  std::atomic<std::size_t>& open = *context.listings_open;
  open.fetch_add(1, std::memory_order_relaxed);
  if (has_room()) score();
  open.fetch_sub(1, std::memory_order_relaxed);
}

// The files of a walked subfolder whose first bytes were asked for, given to be scored from the
// cache as the helper leaves the subfolder, by then mostly there: each one scored is then the
// walk's to hand on scored, with its folder let go, and no reader's. Not once the walk waits for
// the subfolder: the readers then read the rest side by side.
void score_asked_for(const walk_ahead_context& context, const std::function<bool()>& has_room,
                     std::span<unsigned char> buffer, const std::function<bool()>& is_awaited,
                     walked_subtree& walked) {
  directory_entry file;
  for (walked_subtree::item& kept : walked.items) {
    if (kept.failure || !kept.entry.scored.is_asked_for || kept.entry.scored.is_scored) continue;
    if (is_awaited()) return;
    file.path.assign(walked.paths, kept.path_start, kept.path_length);
    file.name_start = kept.entry.name_start;
    file.folder = kept.entry.folder;
    file.scored = {};
    score_one_ahead(context, has_room, [&] { context.scoring.score_asked_for(file, buffer); });
    if (!file.scored.is_scored) continue;
    kept.entry.scored = file.scored;
    kept.entry.folder.reset();
  }
}

// The helper's walk is a walk like the others, started in a subfolder opened as the walk opens
// one, and it keeps what may be selected and what fails.
bool walk_subtree_ahead(const std::shared_ptr<const walk_ahead_context>& shared_context,
                        const std::shared_ptr<const open_folder>& parent,
                        const native_path& name, const native_path& path, std::size_t most_items,
                        const std::function<bool()>& go_on, const std::function<bool()>& has_room,
                        listing_ahead* lister, const void* giver, std::span<unsigned char> buffer,
                        const std::function<bool()>& is_awaited, walked_subtree& walked) {
  const walk_ahead_context& context = *shared_context;
  recursive_directory_iterator::listing_stack walk;
  walk.rules = context.rules;
  walk.target_device = context.target_device;
  walk.target_length = context.target_length;
  walk.listings_open = context.listings_open;
  walk.ahead = lister;
  walk.ahead_context = shared_context;
  walk.is_helper_walk = true;
  walk.giver = giver;
  backend::listing* opened = nullptr;
  if (backend::open_and_read_sublisting(*parent, name, walk.spare_buffer, opened)) return false;
  if (context.rules.one_file_system && backend::device_of(*opened) != context.target_device) {
    backend::close_listing(opened);
    return false;
  }
  walk.current.path = path;
  walk.push(opened, path.size());
  std::size_t reading_length = 0;
  if (walk.read_next(reading_length)) return false;
  const cached_scoring& scoring = context.scoring;
  const bool scores_files = scoring.score && !buffer.empty() && buffer.size() >= scoring.buffer_size;
  const open_folder* folder_scored_in = nullptr;
  std::size_t files_scored_in_folder = 0;
  std::size_t files_asked_for_in_folder = 0;
  bool has_asked_for_files = false;
  while (!walk.levels.empty()) {
    if (!go_on()) return false;
    directory_entry& entry = walk.current;
    if (entry.is_descended()) {
      if (walk.is_still_given_away(entry)) {
        // Kept in its place, with the folder that listed it: the walk takes it from the helper
        // it was given to, or enters it itself.
        if (!walked.keep_entry(entry, most_items)) return false;
        walk.current_entered = true;
      } else if (!has_room()) {
        return false;
      }
    } else if (may_pass_filters_before_size(entry, context.rules)) {
      // A plain file's type is the listing's, so it passes the filters before the size exactly as
      // the walk would pass it; a link is left to the walk, which queries it in its place.
      if (entry.folder.get() != folder_scored_in) {
        folder_scored_in = entry.folder.get();
        files_scored_in_folder = 0;
        files_asked_for_in_folder = 0;
      }
      if (scores_files && !entry.is_reparse_point && files_scored_in_folder < scoring.most_files_per_folder &&
          files_asked_for_in_folder < scoring.most_files_asked_for_per_folder) {
        score_one_ahead(context, has_room, [&] { context.scoring.score(entry, buffer, is_awaited()); });
        ++(entry.scored.is_asked_for ? files_asked_for_in_folder : files_scored_in_folder);
        has_asked_for_files = has_asked_for_files || entry.scored.is_asked_for;
      }
      if (!walked.keep_entry(entry, most_items)) return false;
    }
    // A failed advance leaves the current entry where it was, already kept: the walk goes on
    // past the failure (with keep_going) before any entry is looked at again.
    for (bool advanced = false; !advanced && !walk.levels.empty();) {
      try {
        walk.advance();
        advanced = true;
      } catch (const filesystem_operation_error& failure) {
        if (backend::is_descriptor_shortage(failure.code())) return false;
        if (!walked.keep_failure(std::current_exception(), most_items)) return false;
      }
    }
  }
  if (has_asked_for_files && context.scoring.score_asked_for) {
    score_asked_for(context, has_room, buffer, is_awaited, walked);
  }
  return true;
}

}  // namespace queldrin
