// Target selection: the folder check, the depth-first folder walk, the file filter and the two
// forms of a path. Nothing here writes to the console; failures are raised to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace queldrin {

// Native form: what the file-system services take (UTF-16 on Windows, bytes elsewhere).
// Narrow form: 8-bit text, as typed, printed and used to open a file.
#if defined(_WIN32)
using native_char = wchar_t;
#else
using native_char = char;
#endif
using native_path = std::basic_string<native_char>;
using native_view = std::basic_string_view<native_char>;

inline constexpr native_char target_extension[] = {'.', 'e', 'x', 'e', 0};
inline constexpr std::uint64_t max_scan_size = 10 * 1024 * 1024;  // 10485760: files this big are skipped

// Both conversions are strict: a text without an exact form in the other raises system_error.
native_path narrow_to_native(std::string_view narrow_text);
std::string native_to_narrow(native_view path);

// A failed file-system operation. what() is the library's own text; operation() is the name of the
// operation that failed ("exists", "status", "file_size", ...), and path1() is empty when the
// failure concerns no single path.
class filesystem_operation_error : public std::filesystem::filesystem_error {
 public:
  filesystem_operation_error(std::string operation, std::error_code code);
  filesystem_operation_error(std::string operation, native_view path, std::error_code code);
  const std::string& operation() const noexcept { return operation_; }

 private:
  std::string operation_;
};

enum class path_type { not_found, directory, regular_file, other };

// Links are followed to their final target. A missing path is not_found, never a failure.
bool exists(const native_path& path);     // raises "exists"
path_type status(const native_path& path);  // raises "status"
std::uint64_t file_size(const native_path& path);  // raises "file_size", not-found included

// True only for an existing directory, links to directories included.
bool is_valid_folder(const native_path& target_folder);

// What the folder listing said about an entry, before any query of its own.
enum class listed_kind { folder, regular_file, link, other };

struct directory_entry {
  native_path path;  // the walked folder's path joined with the entry's name
  listed_kind kind = listed_kind::other;
};

// The entry's type: plain entries from the listing, links by a status query of their target.
path_type entry_status(const directory_entry& entry);  // raises "directory_entry::status"

// A regular file (links followed) whose extension is exactly ".exe" and whose size is below
// max_scan_size. Stops at the first filter that fails, so the size is queried only when needed.
bool is_selected_file(const directory_entry& entry);

// The extension of a path's file name, by the rules of the platform's path syntax:
// "setup.exe" -> ".exe", ".exe" -> "", "setup.exe." -> ".", "..exe" -> ".exe".
native_view path_extension(native_view path);

// Depth-first, pre-order walk of everything below a folder. Links to directories are yielded but
// never descended; "." and ".." never appear. The current entry stays valid until advance().
// A failed advance puts the walk at its end and raises "recursive_directory_iterator::operator++".
class recursive_directory_iterator {
 public:
  // Raises "recursive_directory_iterator::recursive_directory_iterator" when the folder's
  // listing cannot be opened.
  explicit recursive_directory_iterator(const native_path& target_folder);
  ~recursive_directory_iterator();
  recursive_directory_iterator(const recursive_directory_iterator&) = delete;
  recursive_directory_iterator& operator=(const recursive_directory_iterator&) = delete;

  bool at_end() const noexcept;
  const directory_entry& entry() const noexcept;  // precondition: !at_end()
  void advance();

 private:
  struct listing_stack;
  std::unique_ptr<listing_stack> listings_;
};

}  // namespace queldrin
