// SPDX-License-Identifier: Apache-2.0
// Target selection: the folder check, the depth-first folder walk, the file filter and the two
// forms of a path. Nothing here writes to the console; failures are raised to the caller.
#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "walk/name_pattern.h"

namespace queldrin {

// Native form: what the file-system services take (UTF-16 on Windows, bytes elsewhere).
// Narrow form: 8-bit text in the file-system code page, as typed, printed and used to open a file.
using native_char = std::filesystem::path::value_type;
using native_path = std::basic_string<native_char>;
using native_view = std::basic_string_view<native_char>;

inline constexpr native_char target_extension[] = {'.', 'e', 'x', 'e', 0};
inline constexpr std::uint64_t max_scan_size = 10 * 1024 * 1024;  // 10485760: files this big are skipped

// A text with an embedded NUL names no file: every C interface would silently take the shorter
// text before it.
template <typename Text>
bool has_embedded_nul(const Text& text) {
  return text.find(typename Text::value_type{0}) != Text::npos;
}

// A text that has no exact form in the other path form. Exactly one of the two texts is set:
// the native path that had no narrow form, or the narrow text that had no native form.
class path_conversion_error : public std::system_error {
 public:
  static path_conversion_error of_native(std::error_code code, native_view native_text);
  static path_conversion_error of_narrow(std::error_code code, std::string_view narrow_text);
  const native_path& native_text() const noexcept { return native_text_; }
  const std::string& narrow_text() const noexcept { return narrow_text_; }

 private:
  explicit path_conversion_error(std::error_code code) : std::system_error(code) {}
  native_path native_text_;
  std::string narrow_text_;
};

// Both conversions are strict and raise path_conversion_error; the code page is looked up afresh
// for every call.
native_path narrow_to_native(std::string_view narrow_text);
std::string native_to_narrow(native_view path);
// narrow_text = native_to_narrow(path), reusing narrow_text's storage where the platform can.
void assign_narrow_form(native_view path, std::string& narrow_text);
// Where both forms are bytes, the narrow form of a path is the path itself (the conversions are
// plain copies), so a caller may keep one text for both.
inline constexpr bool narrow_form_is_native = std::is_same_v<native_path, std::string>;

// How the bytes of the narrow form make characters: UTF-8, or a code page whose bytes above 0x7F
// are characters of their own or, in a double-byte code page (932, 936, 949, 950), lead bytes that
// start a character of two bytes, whose second byte may be that of a backslash (0x5C).
struct narrow_form_encoding {
  bool is_utf8 = true;
  std::bitset<256> lead_bytes;  // none unless a double-byte code page
};

// The encoding at this moment: always UTF-8 on POSIX systems, where names are shown as UTF-8; on
// Windows that of the file-system code page.
narrow_form_encoding current_narrow_form_encoding();

// Walks a native path in order as runs that have a narrow form, each given as narrow text, and
// single characters that have none, each given as its Unicode code point (an unpaired surrogate
// as itself). Never raises a conversion error: it is how a path without a narrow form is shown.
void for_each_narrow_part(native_view path, const std::function<void(std::string_view)>& on_text,
                          const std::function<void(char32_t)>& on_unmapped);

// The operation texts that name a failed file-system operation, one table for the walk and the
// messages that show them.
namespace operation_text {
inline constexpr char exists[] = "exists";
inline constexpr char status[] = "status";
inline constexpr char open_walk[] = "recursive_directory_iterator::recursive_directory_iterator";
inline constexpr char advance_walk[] = "recursive_directory_iterator::operator++";
inline constexpr char entry_status[] = "directory_entry::status";
inline constexpr char file_size[] = "file_size";
}  // namespace operation_text

// A failed file-system operation: the name of the operation ("exists", "status", "file_size",
// ...), the path concerned as plain native text (empty when the failure concerns no single path),
// and the system's error code.
class filesystem_operation_error : public std::filesystem::filesystem_error {
 public:
  filesystem_operation_error(std::string operation, std::error_code code);
  filesystem_operation_error(std::string operation, native_view path, std::error_code code);
  const std::string& operation() const noexcept { return operation_; }
  const native_path& failed_path() const noexcept { return failed_path_; }

 private:
  std::string operation_;
  native_path failed_path_;
};

enum class path_type { not_found, directory, regular_file, other };

// Links are followed to their final target. A missing path is not_found, never a failure.
bool exists(const native_path& path);     // raises "exists"
path_type status(const native_path& path);  // raises "status"

// True only for an existing directory, links to directories included.
bool is_valid_folder(const native_path& target_folder);

// A folder of the walk that is open for as long as anything refers to it, so that its entries can
// be queried and opened relative to it: the cost of a query then does not grow with the depth of
// the path, and a path longer than the system's path limit works like any other.
class open_folder;

// One entry of the walk and what its folder listing said about it, before any query of its own.
struct directory_entry {
  native_path path;  // the walked folder's path joined with the entry's name
  std::size_t name_start = 0;  // where the entry's own name begins in path
  std::shared_ptr<const open_folder> folder;  // the open folder that listed it
  bool is_folder = false;         // listed as a folder
  bool is_link = false;           // a symbolic link or junction: never descended
  bool is_reparse_point = false;  // typed by a status query of its target (every link is one)
  bool is_other_kind = false;     // listed as neither folder, file nor link (a FIFO, a device)

  bool is_descended() const noexcept { return is_folder && !is_link; }
};

// The entry's type: plain entries from the listing, reparse points by a status query of their target.
path_type entry_status(const directory_entry& entry);  // raises "directory_entry::status"

// The size of the entry's final target, a fresh query: raises "file_size", not-found included.
std::uint64_t file_size(const directory_entry& entry);

// The same for a file handed on from the walk, on any thread: its path, where its own name
// starts in it, and the open folder that listed it (none: queried by the whole path).
std::uint64_t file_size(const native_path& path, std::size_t name_start, const open_folder* folder);

// What a walk may be asked beyond the plain one; each is off by default, and the plain walk is the
// one with none of them.
struct selection_rules {
  bool ignore_case = false;          // the extension matched without regard to ASCII case
  excluded_entries excluded;          // name and path patterns: an entry that matches is passed over
  bool one_file_system = false;      // a folder on another device than the target is listed, never entered
  bool keep_going = false;           // a failed advance leaves the walk on the entry after the failure
};

// A regular file (links followed) whose extension is exactly ".exe" and whose size is below
// max_scan_size. Stops at the first filter that fails, so the size is queried only when needed.
bool is_selected_file(const directory_entry& entry);

// The filters that come before the size, in their order: a regular file, then the extension.
// Raises what the entry's type query raises.
bool passes_filters_before_size(const directory_entry& entry, const selection_rules& rules = {});

// The extension of a path's file name, by the rules of the platform's path syntax:
// "setup.exe" -> ".exe", ".exe" -> "", "setup.exe." -> ".", "..exe" -> ".exe".
native_view path_extension(native_view path);

namespace backend {
struct listing;
struct listing_buffer;
}  // namespace backend

// Room for the names of listings read on a thread other than the walk's: one full buffer, taken
// once per thread and kept from one listing to the next.
class listing_room {
 public:
  listing_room();  // raises bad_alloc
  ~listing_room();
  listing_room(const listing_room&) = delete;
  listing_room& operator=(const listing_room&) = delete;

 private:
  friend class folder_listed_ahead;
  friend void read_names_ahead(const open_folder& folder, listing_room& room) noexcept;
  std::unique_ptr<backend::listing_buffer> buffer_;
};

// A folder's place in walk order: the place of the folder that lists it, and its own number there,
// kept as a link to that place, so that a place costs one small allocation whatever the depth.
class walk_place {
 public:
  static constexpr std::size_t numbers_kept = 6;  // of the first levels, in each place itself

  // What orders most places without following their links: the first numbers from the top (as
  // many as numbers_kept, fewer where it is not so deep) and the depth. A copy of it orders them
  // with no look at the places themselves.
  struct order_key {
    std::array<std::uint32_t, numbers_kept> first{};
    std::size_t depth = 0;
  };

  walk_place() = default;  // the folder the walk starts from
  walk_place child(std::uint32_t number) const;  // raises bad_alloc
  std::size_t depth() const noexcept;
  order_key key() const noexcept;
  // Whether it comes after other in walk order: a folder comes before everything it holds.
  bool comes_after(const walk_place& other) const noexcept;
  // The same by the keys alone; nothing where they cannot tell: both places lie deeper than the
  // numbers kept, with the same first numbers.
  static std::optional<bool> comes_after_by_key(const order_key& mine, const order_key& theirs) noexcept;

 private:
  struct link;
  std::shared_ptr<const link> link_;
};

// A subfolder that the walk will enter, listed ahead of it on another thread: opened as the walk
// opens a subfolder, its names read, so that the walk enters it with no call to the system; and
// its own first subfolders asked for ahead in turn. What fails here is left to the walk, which
// opens the subfolder itself and meets the failure in its place. One whose names are all left out
// is closed at once, and the walk passes over it.
class folder_listed_ahead {
 public:
  // It counts itself in open_count once open, as the walk's folders do. With leaves_out_names, the
  // names read that the rules can never select are left out as they are read (the walk would
  // read past them); rules outlive it.
  folder_listed_ahead(std::shared_ptr<const open_folder> parent, native_path name, walk_place place,
                      std::shared_ptr<std::atomic<std::size_t>> open_count, const selection_rules& rules,
                      bool leaves_out_names) noexcept;
  folder_listed_ahead(const folder_listed_ahead&) = delete;
  folder_listed_ahead& operator=(const folder_listed_ahead&) = delete;

  // On any one thread, once, while the walk does not look at it. Never raises.
  void list(listing_room& room) noexcept;
  // Once listed, on the thread that listed it: offers take its first subfolders, up to most, in
  // listing order, until it gives false; the walk takes those taken as it enters this one. Raises
  // bad_alloc.
  void offer_subfolders(std::size_t most, const std::function<bool(const std::shared_ptr<folder_listed_ahead>&)>& take);
  // The subfolders it offered and took, and, on the same thread, all but the first count let go
  // again (the walk offers them itself as it enters this one).
  const std::vector<std::shared_ptr<folder_listed_ahead>>& subfolders_offered() const noexcept {
    return subfolders_ahead_;
  }
  void let_go_of_subfolders_from(std::size_t count) noexcept;
  // Once listed, on the thread that listed it: the regular files among its names read, up to most,
  // in listing order (they are opened relative to opened()).
  void for_each_file_listed(std::size_t most, const std::function<void(native_view name)>& on_file) const;
  // The folder it opened, where that worked.
  const std::shared_ptr<const open_folder>& opened() const noexcept { return opened_; }
  // What it holds: itself, its name and the names read.
  std::size_t bytes_held() const noexcept;
  const walk_place& place() const noexcept { return place_; }
  // The names its listing read, those left out included, and of them the names kept that are not
  // folders, where it leaves names out.
  std::uint64_t names_read() const noexcept { return names_read_; }
  std::uint64_t files_kept() const noexcept { return files_kept_; }

  std::size_t slot = 0;  // what the scan that lists it knows it by

 private:
  friend class recursive_directory_iterator;
  std::shared_ptr<const open_folder> parent_;
  native_path name_;
  walk_place place_;
  std::shared_ptr<std::atomic<std::size_t>> open_count_;
  const selection_rules& rules_;
  bool leaves_out_names_;
  std::shared_ptr<const open_folder> opened_;  // once listed, where that worked and left any name
  bool holds_nothing_ = false;  // listed to its end, with no name left that the walk would yield
  std::vector<std::shared_ptr<folder_listed_ahead>> subfolders_ahead_;
  std::uint32_t subfolders_offered_ = 0;
  std::uint64_t names_read_ = 0;
  std::uint64_t files_kept_ = 0;
};

// Reads the next names of an open folder's listing on this thread, where the walk's next read of
// it would call the system; a failure is kept for the walk's own read. While the walk does not
// look at the folder; never raises.
void read_names_ahead(const open_folder& folder, listing_room& room) noexcept;

// What the walk's next advance asks of the system before anything else, where the platform lists
// ahead: the open of the current entry's subfolder (listed ahead already, or not), or the next
// read of a listing; nothing where it takes only names read already.
struct next_system_call {
  enum call_kind { nothing, opens_subfolder, reads_names };
  call_kind kind = nothing;
  std::shared_ptr<const open_folder> folder;  // the listing read, or the parent of the subfolder
  std::shared_ptr<folder_listed_ahead> listed_ahead;  // the subfolder, where it was offered
};

// Depth-first, pre-order walk of everything below a folder. Links to directories are yielded but
// never descended; "." and ".." never appear. The current entry stays valid until advance().
// A failed advance puts the walk at its end and raises "recursive_directory_iterator::operator++"
// (with keep_going, it passes over the folder that failed, and the next advance goes on after it);
// one that runs out of memory raises bad_alloc and leaves the walk where it was, to be tried again.
// An entry whose name matches an excluded pattern is never yielded, nor entered.
class recursive_directory_iterator {
 public:
  // Which entries the walk yields: every one, or every one but those that the filters would pass
  // over by their kind and name alone (no folder, no link; a plain file whose name no selection
  // takes, a FIFO or device whatever its name), which the walk reads past without yielding (at most
  // names_read_past_at_once in a row, so that a caller still sees the walk move on in a folder of
  // nothing else). Those entries can never be selected, and nothing about them can fail.
  enum class yielded { every_entry, entries_that_may_be_selected };
  static constexpr std::uint64_t names_read_past_at_once = 256;

  // Raises "recursive_directory_iterator::recursive_directory_iterator" when the folder's
  // listing cannot be opened.
  explicit recursive_directory_iterator(const native_path& target_folder, const selection_rules& rules = {},
                                        yielded entries = yielded::every_entry);
  ~recursive_directory_iterator();
  recursive_directory_iterator(const recursive_directory_iterator&) = delete;
  recursive_directory_iterator& operator=(const recursive_directory_iterator&) = delete;

  bool at_end() const noexcept;
  const directory_entry& entry() const noexcept;  // precondition: !at_end()
  void advance();

  // The folder listings of this walk that are open now: one per level of depth, and those left
  // by the walk that an entry still refers to. Safe to read while entries are dropped elsewhere.
  std::size_t open_listings() const noexcept;
  // The names this walk has read from the listings of the folders it walks itself, those excluded
  // or read past included (not those that a listing ahead left out).
  std::uint64_t names_read() const noexcept;

  // Every listing held above the deepest keeps only its unread names again, where an earlier try
  // found no memory for that: for a walk that goes on after memory was freed elsewhere.
  void set_aside_held_listings() noexcept;

  // Given the walk's hold of each folder it has read to its end as it leaves it, so that its
  // close, where the walk's was the last hold, can be left to another thread. Never raises.
  void on_leaving_folder(std::function<void(std::shared_ptr<const open_folder>&&)> take);

  // Called, once, when entering a folder fails for want of a descriptor: it should release what
  // descriptors it can; the folder is then tried once more before the advance raises.
  void on_descriptor_shortage(std::function<void()> release_descriptors);

  // Offers list_ahead the unread subfolders the walk will enter, those of the deepest folder
  // first, each once and in walk order, up to most_per_folder of each folder ahead at a time,
  // until it gives false (a subfolder it did not take is offered again next time). The walk
  // enters one it took from there. Nothing where the platform cannot list ahead. Raises bad_alloc.
  void offer_subfolders(std::size_t most_per_folder,
                        const std::function<bool(const std::shared_ptr<folder_listed_ahead>&)>& list_ahead);
  // Every subfolder offered and not yet entered is let go (the walk opens it itself).
  void drop_listed_ahead() noexcept;
  // The walk lets go of every folder it holds and is at its end, as after a failed advance.
  void close() noexcept;
  // The folders open in it now, one per level from the target down.
  std::size_t depth() const noexcept;
  // What the next advance asks of the system first; nothing where the platform cannot list ahead.
  next_system_call next_call() const;

  struct listing_stack;

 private:
  std::unique_ptr<listing_stack> listings_;
};

}  // namespace queldrin
