// SPDX-License-Identifier: Apache-2.0
// A subfolder walked whole by a helper ahead of the walk: what the walk would have yielded there
// that the filters may select, and the failures it would have raised, each at its place. Private
// to walk/.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "walk/walk.h"

namespace queldrin {

// The part of a folder's path below the target folder, whose path of target_length begins it (the
// target itself: empty), as the patterns of the rules take it.
inline native_view below_target(native_view folder_path, std::size_t target_length) noexcept {
  return folder_path.substr(std::min(target_length, folder_path.size()));
}

// What a helper's walk takes from the walk it runs ahead of: the same rules, the device of the
// target folder, and the walk's count of open listings, in which the helper's listings count too,
// so that the descriptor budget sees them.
struct walk_ahead_context {
  selection_rules rules;
  std::uint64_t target_device = 0;
  std::size_t target_length = 0;  // of the target folder's path, which begins every path walked
  std::shared_ptr<std::atomic<std::size_t>> listings_open;
  // Where set, a helper scores plain files it keeps (regular files of the target name) through a
  // buffer of its own; a file scored so needs its folder no more, so the folder is closed as the
  // helper leaves it.
  cached_scoring scoring;
};

// In walk order: an entry that may pass the filters before the size or whose filtering may fail
// (a file of the target extension, or any link, typed by its query when the walk reaches it), a
// subfolder that the helper gave to another helper in turn, or a failure.
struct walked_subtree {
  struct item {
    directory_entry entry;  // with its path left empty: the path is kept in paths
    std::size_t path_start = 0;
    std::size_t path_length = 0;
    std::exception_ptr failure;  // set: raised where the walk reaches it
  };
  std::vector<item> items;
  // Every item's path, one after another, so that an item kept costs no allocation of its own and
  // the walk takes each path into the storage of its own current entry.
  native_path paths;

  // The entry kept with its path, or false where most_items are kept already.
  bool keep_entry(const directory_entry& entry, std::size_t most_items);
  bool keep_failure(std::exception_ptr failure, std::size_t most_items);
};

// Whether passes_filters_before_size could pass the entry or raise for it; what it could do
// neither for is left out of a subfolder walked ahead.
bool may_pass_filters_before_size(const directory_entry& entry, const selection_rules& rules);

class listing_ahead;

// Walks the subfolder name of parent (whose path is path) to its end into walked, giving
// subfolders of it to lister's idle helpers as giver, and scoring its plain files through buffer
// where the context says how and buffer is not empty, telling the scoring whether the walk waits
// for this subfolder now (is_awaited). False where the walk must walk it itself after all: it
// could not be opened or its first names read (the walk then meets that failure itself), it is on
// another device, it holds more than most_items items, go_on said stop, a descriptor ran short or
// has_room said no more listings may be opened. Raises bad_alloc.
bool walk_subtree_ahead(const std::shared_ptr<const walk_ahead_context>& context,
                        const std::shared_ptr<const open_folder>& parent,
                        const native_path& name, const native_path& path, std::size_t most_items,
                        const std::function<bool()>& go_on, const std::function<bool()>& has_room,
                        listing_ahead* lister, const void* giver, std::span<unsigned char> buffer,
                        const std::function<bool()>& is_awaited, walked_subtree& walked);

}  // namespace queldrin
