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

// Paths of at least this many units go to the system in their verbatim form. Without it the
// Win32 file functions refuse a path past MAX_PATH (260 units with the closing NUL), and a folder's
// path past MAX_PATH - 12 (248, so that an 8.3 name still fits below it): a path shorter than that
// fits every limit.
inline constexpr std::size_t classic_path_limit = 248;

// A verbatim path (\\?\ and the NT form \??\) is taken as it is, and a device path (\\.\) names
// no file of a file system: neither is ever rewritten.
template <typename C>
bool is_verbatim_or_device(view<C> path) {
  if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[3])) return false;
  const bool is_win32_form = is_separator(path[1]) && (path[2] == C('?') || path[2] == C('.'));
  const bool is_nt_form = path[1] == C('?') && path[2] == C('?');
  return is_win32_form || is_nt_form;
}

// Whether a path names the same place whatever the current folder: a drive and a separator, or a
// network path. Such a path never grows when the system makes it full.
template <typename C>
bool is_fully_qualified(view<C> path) {
  const bool is_drive_absolute = path.size() >= 3 && is_drive_designator(path.substr(0, 2)) && is_separator(path[2]);
  const bool is_network = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  return is_drive_absolute || is_network;
}

// The form in which a path goes to a Win32 file function, given the full path that the system
// makes of it (GetFullPathNameW: the current folder, "." and "..", forward slashes and trailing
// dots and spaces resolved as the system resolves them). A path whose full form fits the classic
// limit goes as it is; a longer one goes as the verbatim form of its full path, \\?\C:\... or
// \\?\UNC\server\share\..., which the system takes without any limit of its own.
template <typename C>
std::basic_string<C> long_path_form(view<C> path, view<C> full_path) {
  if (is_verbatim_or_device(path) || full_path.size() < classic_path_limit) return std::basic_string<C>(path);
  if (is_verbatim_or_device(full_path)) return std::basic_string<C>(full_path);  // a reserved name, as \\.\NUL
  const bool is_network = full_path.size() >= 2 && is_separator(full_path[0]) && is_separator(full_path[1]);
  static constexpr C verbatim_prefix[] = {'\\', '\\', '?', '\\', 0};
  static constexpr C verbatim_network_prefix[] = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\', 0};
  std::basic_string<C> verbatim = is_network ? verbatim_network_prefix : verbatim_prefix;
  verbatim.append(is_network ? full_path.substr(2) : full_path);
  return verbatim;
}

}  // namespace windows

}  // namespace queldrin::path_syntax
