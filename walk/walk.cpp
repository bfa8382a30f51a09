// SPDX-License-Identifier: Apache-2.0
// The folder check, the entry type, the file filter and the walk itself, the same on every
// platform; the platform's backend answers the queries and reads the listings.
#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "walk/name_pattern.h"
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

// The part of a folder's path below the target folder, whose path of target_length begins it (the
// target itself: empty), as the patterns of the rules take it.
native_view below_target(native_view folder_path, std::size_t target_length) noexcept {
  return folder_path.substr(std::min(target_length, folder_path.size()));
}

}  // namespace

bool passes_filters_before_size(const directory_entry& entry, const selection_rules& rules) {
  return entry_status(entry) == path_type::regular_file && has_target_name(name_of(entry), rules);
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
    // Its unread subfolders being listed ahead, the first ones in listing order.
    std::vector<std::shared_ptr<folder_listed_ahead>> listed_ahead;
    // Every subfolder among the names of this read of its listing has been offered.
    std::uint64_t every_subfolder_offered_in_read = UINT64_MAX;
    walk_place place;  // of this folder in walk order
    std::uint32_t subfolders_numbered = 0;  // its subfolders given a place so far
  };
  std::vector<level> levels;
  selection_rules rules;
  bool yields_only_entries_that_may_be_selected = false;
  std::uint64_t names_read = 0;
  std::uint64_t names_read_past_in_a_row = 0;
  std::uint64_t target_device = 0;  // with one_file_system: the device of the target folder
  std::size_t target_length = 0;    // of the target folder's path, which begins every entry's
  directory_entry current;
  bool current_entered = false;  // the current entry's folder is the deepest level already
  std::shared_ptr<folder_listed_ahead> current_listed_ahead;  // the current entry's, where it is a subfolder listed ahead
  backend::listing_buffer spare_buffer;  // between the listing left and the next one read
  std::shared_ptr<open_folder::open_count> listings_open = std::make_shared<open_folder::open_count>(0);
  std::function<void()> release_descriptors;
  std::function<void(std::shared_ptr<const open_folder>&&)> on_leaving;

  void close_all() {
    levels.clear();
    current.folder.reset();
    current_listed_ahead.reset();
  }

  void push(backend::listing* opened, std::size_t folder_length) {
    // The listing is closed here if the shared folder or its place cannot be made.
    std::shared_ptr<const open_folder> folder;
    walk_place place;
    try {
      folder = std::make_shared<const open_folder>(opened, listings_open);
      if (!levels.empty()) place = place_of_next_subfolder(levels.back());
    } catch (...) {
      if (!folder) backend::close_listing(opened);
      throw;
    }
    push(std::move(folder), folder_length, {}, std::move(place));
  }

  // The place of a level's next subfolder: the level's own, then its next number.
  static walk_place place_of_next_subfolder(level& listed_in) {
    return listed_in.place.child(listed_in.subfolders_numbered++);
  }

  void push(std::shared_ptr<const open_folder> folder, std::size_t folder_length,
            std::vector<std::shared_ptr<folder_listed_ahead>> listed_ahead,
            walk_place place) {
    const auto numbered = static_cast<std::uint32_t>(listed_ahead.size());
    levels.push_back({.folder = std::move(folder),
                      .folder_length = folder_length,
                      .listed_ahead = std::move(listed_ahead),
                      .every_subfolder_offered_in_read = UINT64_MAX,
                      .place = std::move(place),
                      .subfolders_numbered = numbered});
  }

  std::error_code push_target(const native_path& folder) {
    backend::listing* opened = nullptr;
    if (const std::error_code code = backend::open_listing(folder, opened)) return code;
    if (rules.one_file_system) target_device = backend::device_of(*opened);
    push(opened, folder.size());
    return {};
  }

  std::error_code push_subfolder(const directory_entry& folder_entry) {
    const std::shared_ptr<const open_folder>& parent = folder_entry.folder;
    // A subfolder listed ahead is entered from there, where that worked; any other is opened here.
    const std::shared_ptr<folder_listed_ahead> listed = std::move(current_listed_ahead);
    // Entered, it would yield nothing: the walk passes over it as over a folder on another device.
    if (listed && listed->holds_nothing_) return {};
    if (listed && listed->opened_) {
      if (rules.one_file_system && backend::device_of(listed->opened_->listing()) != target_device) return {};
      backend::set_aside(parent->listing(), spare_buffer);
      push(std::move(listed->opened_), folder_entry.path.size(), std::move(listed->subfolders_ahead_), listed->place_);
      return {};
    }
    backend::listing* opened = nullptr;
    std::error_code code = backend::open_sublisting(folder_entry, opened);
    if (code && backend::is_descriptor_shortage(code) && release_descriptors) {
      release_descriptors();
      code = backend::open_sublisting(folder_entry, opened);
    }
    if (code) return code;
    if (rules.one_file_system && backend::device_of(*opened) != target_device) {
      backend::close_listing(opened);  // on another device: listed, never entered
      return {};
    }
    backend::set_aside(parent->listing(), spare_buffer);
    push(opened, folder_entry.path.size());
    return {};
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

  // A subfolder just read is the first of its level's listed ahead where the names match: the
  // listing order is theirs.
  void take_listed_ahead(level& top, native_view name) {
    current_listed_ahead.reset();
    if (top.listed_ahead.empty() || !current.is_descended() || top.listed_ahead.front()->name_ != name) return;
    current_listed_ahead = std::move(top.listed_ahead.front());
    top.listed_ahead.erase(top.listed_ahead.begin());  // a few at most
  }

  // Moves to the next name of the deepest listing, climbing out of exhausted ones. An empty
  // stack afterwards means the walk is over. On a failure, reading_length is the length of the
  // path of the folder whose listing failed, a prefix of the current entry's path.
  std::error_code read_next(std::size_t& reading_length) {
    for (;;) {
      if (levels.empty()) return {};
      level& top = levels.back();
      reading_length = top.folder_length;
      current.path.reserve(top.folder_length + backend::longest_name + 1);
      backend::listed_name next;
      directory_entry facts;
      if (const std::error_code code = backend::read_listing(top.folder->listing(), spare_buffer, next, facts)) return code;
      if (next.at_end) {
        // Its buffer goes now: the entries that still refer to the folder need only its descriptor.
        backend::set_aside(top.folder->listing(), spare_buffer);
        if (on_leaving) on_leaving(std::move(top.folder));
        levels.pop_back();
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
      if (current.folder != top.folder) current.folder = top.folder;
      current.is_folder = facts.is_folder;
      current.is_link = facts.is_link;
      current.is_reparse_point = facts.is_reparse_point;
      current.is_other_kind = facts.is_other_kind;
      take_listed_ahead(top, next.name);
      return {};
    }
  }

  // What the next advance asks of the system first: to open the current entry's subfolder, or to
  // read on in the deepest listing that has names left (the ones read to their end are left).
  next_system_call next_call() const {
    if (levels.empty()) return {};
    if (current.is_descended() && !current_entered) {
      return {.kind = next_system_call::opens_subfolder, .folder = current.folder, .listed_ahead = current_listed_ahead};
    }
    for (auto each = levels.rbegin(); each != levels.rend(); ++each) {
      const backend::listing& listing = each->folder->listing();
      if (backend::next_read_calls_system(listing)) return {.kind = next_system_call::reads_names, .folder = each->folder, .listed_ahead = nullptr};
      if (!backend::has_no_more_names(listing)) return {};
    }
    return {};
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

void recursive_directory_iterator::drop_listed_ahead() noexcept {
  for (listing_stack::level& level : listings_->levels) level.listed_ahead.clear();
  listings_->current_listed_ahead.reset();
}

void recursive_directory_iterator::close() noexcept {
  listings_->close_all();
}

void recursive_directory_iterator::on_leaving_folder(std::function<void(std::shared_ptr<const open_folder>&&)> take) {
  listings_->on_leaving = std::move(take);
}

void recursive_directory_iterator::on_descriptor_shortage(std::function<void()> release_descriptors) {
  listings_->release_descriptors = std::move(release_descriptors);
}

// The levels of the walk, from the deepest, whose subfolders an offer looks at.
constexpr std::size_t levels_offered_from = 4;

void recursive_directory_iterator::offer_subfolders(
    std::size_t most_per_folder, const std::function<bool(const std::shared_ptr<folder_listed_ahead>&)>& list_ahead) {
  if (!backend::lists_ahead) return;
  listing_stack& walk = *listings_;
  if (walk.levels.empty()) return;
  const auto make = [&](listing_stack::level& level, native_view name) {
    return std::make_shared<folder_listed_ahead>(level.folder, native_path(name),
                                                 listing_stack::place_of_next_subfolder(level), walk.listings_open,
                                                 walk.rules, walk.yields_only_entries_that_may_be_selected);
  };
  // The subfolder the walk enters next comes first: its listing is the first one it waits for.
  const directory_entry& current = walk.current;
  if (current.is_descended() && !walk.current_entered && !walk.current_listed_ahead &&
      current.folder == walk.levels.back().folder) {
    auto listed = make(walk.levels.back(), native_view(current.path).substr(current.name_start));
    if (!list_ahead(listed)) return;
    walk.current_listed_ahead = std::move(listed);
  }
  // The deepest folders only: their subfolders come first, and the walk offers again as it climbs.
  bool taking = true;
  std::size_t levels_looked_at = 0;
  for (auto each = walk.levels.rbegin();
       taking && each != walk.levels.rend() && levels_looked_at < levels_offered_from; ++each, ++levels_looked_at) {
    listing_stack::level& level = *each;
    const std::uint64_t reads = backend::reads_made(level.folder->listing());
    if (level.listed_ahead.size() >= most_per_folder || level.every_subfolder_offered_in_read == reads) continue;
    std::size_t already = level.listed_ahead.size();
    bool looked_at_all = true;
    backend::for_each_unread_subfolder(level.folder->listing(), [&](native_view name) {
      if (already > 0) {
        --already;
        return true;
      }
      if (level.listed_ahead.size() >= most_per_folder) return looked_at_all = false;
      if (!walk.rules.excluded.empty() && walk.is_excluded(level, name)) return true;
      auto listed = make(level, name);
      if (!list_ahead(listed)) return taking = looked_at_all = false;
      level.listed_ahead.push_back(std::move(listed));
      return true;
    });
    if (looked_at_all) level.every_subfolder_offered_in_read = reads;
  }
}

std::size_t recursive_directory_iterator::depth() const noexcept {
  return listings_->levels.size();
}

next_system_call recursive_directory_iterator::next_call() const {
  return backend::lists_ahead ? listings_->next_call() : next_system_call{};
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

struct walk_place::link {
  // A chain of places is let go link by link, not by a recursion as deep as the chain.
  ~link() {
    std::shared_ptr<const link> next = std::move(parent);
    while (next && next.use_count() == 1) next = std::move(next->parent);
  }
  mutable std::shared_ptr<const link> parent;
  std::uint32_t number = 0;
  std::size_t depth = 0;
  std::array<std::uint32_t, numbers_kept> first{};
};

walk_place walk_place::child(std::uint32_t number) const {
  auto made = std::make_shared<link>();
  made->parent = link_;
  made->number = number;
  made->depth = depth() + 1;
  if (link_) made->first = link_->first;
  if (made->depth <= numbers_kept) made->first[made->depth - 1] = number;
  walk_place place;
  place.link_ = std::move(made);
  return place;
}

std::size_t walk_place::depth() const noexcept {
  return link_ ? link_->depth : 0;
}

walk_place::order_key walk_place::key() const noexcept {
  if (!link_) return {};
  return {.first = link_->first, .depth = link_->depth};
}

std::optional<bool> walk_place::comes_after_by_key(const order_key& mine, const order_key& theirs) noexcept {
  const std::size_t kept = std::min({mine.depth, theirs.depth, numbers_kept});
  for (std::size_t each = 0; each < kept; ++each) {
    if (mine.first[each] != theirs.first[each]) return mine.first[each] > theirs.first[each];
  }
  if (kept < numbers_kept) return mine.depth > theirs.depth;
  return std::nullopt;
}

bool walk_place::comes_after(const walk_place& other) const noexcept {
  if (link_ == other.link_) return false;
  if (const std::optional<bool> by_key = comes_after_by_key(key(), other.key())) return *by_key;
  // Deeper than the numbers kept: both are taken up to the same depth, then to the level below
  // the one they share, whose numbers order them; one that holds the other comes first.
  const link* a = link_.get();
  const link* b = other.link_.get();
  while (a->depth > b->depth) {
    if (a->parent.get() == b) return true;
    a = a->parent.get();
  }
  while (b->depth > a->depth) {
    if (b->parent.get() == a) return false;
    b = b->parent.get();
  }
  while (a->parent != b->parent) {
    a = a->parent.get();
    b = b->parent.get();
  }
  return a->number > b->number;
}

folder_listed_ahead::folder_listed_ahead(std::shared_ptr<const open_folder> parent, native_path name,
                                         walk_place place,
                                         std::shared_ptr<std::atomic<std::size_t>> open_count,
                                         const selection_rules& rules, bool leaves_out_names) noexcept
    : parent_(std::move(parent)),
      name_(std::move(name)),
      place_(std::move(place)),
      open_count_(std::move(open_count)),
      rules_(rules),
      leaves_out_names_(leaves_out_names) {}

void folder_listed_ahead::list(listing_room& room) noexcept {
  backend::listing* opened = nullptr;
  try {
    backend::name_filter keep;
    if (leaves_out_names_) {
      keep = [this](native_view name, const directory_entry& kinds) {
        ++names_read_;
        if (kinds.is_folder) return true;
        const bool may_pass = may_pass_by_kind_and_name(kinds, name, rules_);
        files_kept_ += may_pass ? 1 : 0;
        return may_pass;
      };
    }
    if (backend::open_and_read_sublisting(*parent_, name_, *room.buffer_, keep, opened)) return;
    // Read to its end with nothing left that the walk would yield: closed here, and passed over.
    if (leaves_out_names_ && backend::has_no_more_names(*opened)) {
      backend::close_listing(std::exchange(opened, nullptr));
      holds_nothing_ = true;
      return;
    }
    opened_ = std::make_shared<const open_folder>(opened, open_count_);
  } catch (...) {
    // No memory here: the walk opens it itself.
    if (opened != nullptr && !opened_) backend::close_listing(opened);
  }
}

// Where patterns may exclude a subfolder, which is matched against its path, the walk offers its
// subfolders itself as it enters it.
void folder_listed_ahead::offer_subfolders(std::size_t most,
                                           const std::function<bool(const std::shared_ptr<folder_listed_ahead>&)>& take) {
  if (!opened_ || !rules_.excluded.empty()) return;
  backend::for_each_unread_subfolder(opened_->listing(), [&](native_view name) {
    if (subfolders_ahead_.size() >= most) return false;
    walk_place place = place_.child(subfolders_offered_++);
    auto listed = std::make_shared<folder_listed_ahead>(opened_, native_path(name), std::move(place), open_count_,
                                                       rules_, leaves_out_names_);
    if (!take(listed)) return false;
    subfolders_ahead_.push_back(std::move(listed));
    return true;
  });
}

void folder_listed_ahead::for_each_file_listed(std::size_t most,
                                               const std::function<void(native_view name)>& on_file) const {
  if (!opened_ || most == 0) return;
  std::size_t looked_at = 0;
  backend::for_each_unread_file(opened_->listing(), [&](native_view name) {
    on_file(name);
    return ++looked_at < most;
  });
}

void folder_listed_ahead::let_go_of_subfolders_from(std::size_t count) noexcept {
  if (count >= subfolders_ahead_.size()) return;
  subfolders_ahead_.resize(count);
  subfolders_offered_ = static_cast<std::uint32_t>(count);
}

std::size_t folder_listed_ahead::bytes_held() const noexcept {
  return sizeof(*this) + name_.size() * sizeof(native_char) + sizeof(walk_place) +
         (opened_ ? backend::bytes_held(opened_->listing()) : 0);
}

listing_room::listing_room() : buffer_(std::make_unique<backend::listing_buffer>()) {}
listing_room::~listing_room() = default;

void read_names_ahead(const open_folder& folder, listing_room& room) noexcept {
  backend::read_ahead(folder.listing(), *room.buffer_);
}

}  // namespace queldrin
