// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the file name, the extension and the joining rule of both path syntaxes, against
// plain references written here from the rules, in narrow and in wide text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "walk/path_syntax.h"

namespace {

namespace syntax = queldrin::path_syntax;

template <typename C>
using text = std::basic_string<C>;

// Takes a bare file name: the size test covers the empty name and ".", and ".." is refused by
// name, so none of the three has an extension.
template <typename C>
text<C> reference_extension(const text<C>& name) {
  if (name.size() <= 1 || name == text<C>{C('.'), C('.')}) return {};
  // A trailing dot wins over earlier ones: "a.b." gives ".", not ".b.".
  if (name.back() == C('.')) return {C('.')};
  // Zero doubles as "no dot found", because the search starts at index 1. A leading dot therefore
  // starts no extension: ".rc" gives nothing, "a.tar.gz" gives ".gz".
  std::size_t last_dot = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] == C('.')) last_dot = i;
  }
  return last_dot == 0 ? text<C>{} : name.substr(last_dot);
}

// Collects characters and starts again at each slash, so a path ending in a slash gives an empty
// name.
template <typename C>
text<C> reference_posix_name(const text<C>& path) {
  text<C> name;
  for (const C c : path) {
    if (c == C('/')) {
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  return name;
}

template <typename C>
bool is_windows_separator(C c) {
  return c == C('\\') || c == C('/');
}

template <typename C>
bool starts_with_drive(const text<C>& path) {
  return path.size() >= 2 && path[1] == C(':') &&
         ((path[0] >= C('a') && path[0] <= C('z')) || (path[0] >= C('A') && path[0] <= C('Z')));
}

// Skips the root, then collects the last component without its stream suffix: "C:\a\b.exe:s"
// starts at index 2, drops "a" at the separator and stops collecting at the second colon, giving
// "b.exe".
template <typename C>
text<C> reference_windows_name(const text<C>& path) {
  std::size_t position = 0;
  if (starts_with_drive(path)) {
    // Past the drive, its colon cannot be taken for the start of a stream: "C:a.exe" gives
    // "a.exe".
    position = 2;
  } else if (path.size() > 2 && is_windows_separator(path[0]) && is_windows_separator(path[1]) &&
             !is_windows_separator(path[2])) {
    // Exactly two leading separators begin a server name, which is no file name: "\\host" gives an
    // empty one.
    position = 2;
    while (position < path.size() && !is_windows_separator(path[position])) ++position;
  }
  text<C> name;
  bool in_stream = false;
  for (; position < path.size(); ++position) {
    const C c = path[position];
    if (is_windows_separator(c)) {
      name.clear();
      in_stream = false;
    } else if (c == C(':') || in_stream) {
      in_stream = true;
    } else {
      name.push_back(c);
    }
  }
  return name;
}

template <typename C>
void check(const text<C>& path, const text<C>& name) {
  const text<C> posix_name(syntax::posix::file_name(std::basic_string_view<C>(path)));
  const text<C> windows_name(syntax::windows::file_name(std::basic_string_view<C>(path)));
  if (posix_name != reference_posix_name(path)) std::abort();
  if (windows_name != reference_windows_name(path)) std::abort();
  // Both names are tried, since the syntaxes can cut one path differently: "a\b.c" is a single
  // POSIX name but "b.c" on Windows.
  for (const text<C>& file_name : {posix_name, windows_name}) {
    if (text<C>(syntax::extension_of_file_name(std::basic_string_view<C>(file_name))) !=
        reference_extension(file_name)) {
      std::abort();
    }
  }

  text<C> posix_joined = path;
  syntax::posix::append_name(posix_joined, std::basic_string_view<C>(name));
  const bool posix_separated = !path.empty() && path.back() != C('/');
  if (posix_joined != path + (posix_separated ? text<C>{C('/')} : text<C>{}) + name) std::abort();

  text<C> windows_joined = path;
  syntax::windows::append_name(windows_joined, std::basic_string_view<C>(name));
  // "C:" joined with "a" must stay "C:a": a backslash between them would turn a path relative to
  // the drive's current folder into one from its root.
  const bool is_drive_alone = path.size() == 2 && starts_with_drive(path);
  const bool windows_separated = !path.empty() && !is_windows_separator(path.back()) && !is_drive_alone;
  if (windows_joined != path + (windows_separated ? text<C>{C('\\')} : text<C>{}) + name) std::abort();
}

}  // namespace

// The input is a path, then optionally a NUL and a name to join to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, split is npos and the path is the whole input. Only the first NUL divides, so
  // later ones stay in the name.
  const std::size_t split = input.find('\0');
  const std::string path = input.substr(0, split);
  const std::string name = split == std::string::npos ? std::string("a.exe") : input.substr(split + 1);
  check<char>(path, name);
  check<wchar_t>(std::wstring(path.begin(), path.end()), std::wstring(name.begin(), name.end()));
  return 0;
}
