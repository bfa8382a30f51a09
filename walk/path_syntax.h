// SPDX-License-Identifier: Apache-2.0
// The text rules of both path syntaxes, POSIX and Windows, as pure functions over any character
// type, so that every platform compiles and tests both: where a file name starts and ends, its
// extension, and how a name is joined to a folder path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace queldrin::path_syntax {

template <typename C>
using view = std::basic_string_view<C>;

// The extension of a bare file name: empty for "", a single character and "..";
// "." for a name ending in a dot; else from the last dot that is not the first character.
template <typename C>
view<C> extension_of_file_name(view<C> file_name) {
  constexpr C dot = '.';
  const bool is_dot_dot = file_name.size() == 2 && file_name[0] == dot && file_name[1] == dot;
  if (file_name.size() <= 1 || is_dot_dot) return {};
  if (file_name.back() == dot) return file_name.substr(file_name.size() - 1);
  const auto last_dot = file_name.rfind(dot);
  if (last_dot == view<C>::npos || last_dot == 0) return {};
  return file_name.substr(last_dot);
}

namespace posix {

template <typename C>
constexpr bool is_separator(C c) {
  return c == C('/');
}

// The text after the last separator.
template <typename C>
view<C> file_name(view<C> path) {
  const auto last_separator = path.rfind(C('/'));
  return last_separator == view<C>::npos ? path : path.substr(last_separator + 1);
}

// A separator goes between the two, unless the folder text is empty or already ends in one.
template <typename C>
void append_name(std::basic_string<C>& folder_path, view<C> name) {
  if (!folder_path.empty() && !is_separator(folder_path.back())) folder_path.push_back(C('/'));
  folder_path.append(name);
}

}  // namespace posix

namespace windows {

template <typename C>
constexpr bool is_separator(C c) {
  return c == C('\\') || c == C('/');
}

template <typename C>
constexpr bool is_drive_letter(C c) {
  return (c >= C('A') && c <= C('Z')) || (c >= C('a') && c <= C('z'));
}

template <typename C>
bool is_drive_designator(view<C> text) {
  return text.size() == 2 && is_drive_letter(text[0]) && text[1] == C(':');
}

// The length of the root name: a drive designator ("C:"), or the server part of a network
// path ("\\server"); 0 when the path has none.
template <typename C>
std::size_t root_name_length(view<C> path) {
  if (path.size() >= 2 && is_drive_designator(path.substr(0, 2))) return 2;
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    std::size_t end = 2;
    while (end < path.size() && !is_separator(path[end])) ++end;
    return end;
  }
  return 0;
}

// The text after the last separator of the part after the root name, up to its first ":",
// since what follows a colon names a stream of the file, not the file.
template <typename C>
view<C> file_name(view<C> path) {
  view<C> relative = path.substr(root_name_length(path));
  std::size_t start = relative.size();
  while (start > 0 && !is_separator(relative[start - 1])) --start;
  const view<C> name = relative.substr(start);
  return name.substr(0, name.find(C(':')));
}

// A backslash goes between the two, unless the folder text is empty, ends in a separator, or is
// a drive designator alone ("C:" + "a.exe" is "C:a.exe", the current folder of drive C).
template <typename C>
void append_name(std::basic_string<C>& folder_path, view<C> name) {
  const bool needs_separator = !folder_path.empty() && !is_separator(folder_path.back()) &&
                               !is_drive_designator(view<C>(folder_path));
  if (needs_separator) folder_path.push_back(C('\\'));
  folder_path.append(name);
}

}  // namespace windows

}  // namespace queldrin::path_syntax
