// SPDX-License-Identifier: Apache-2.0
// Shell-style patterns, matched by walking both texts once and going back only to the last star
// (in a path, to the last ** part), so that no pattern takes more than the product of the lengths.
#include "walk/name_pattern.h"

#include "walk/path_syntax.h"
#include "walk/utf8.h"

namespace queldrin {
namespace {

constexpr bool is_separator(native_char c) noexcept {
#if defined(_WIN32)
  return path_syntax::windows::is_separator(c);
#else
  return path_syntax::posix::is_separator(c);
#endif
}

// The character at text[at]: its code point and how many units it takes.
std::size_t decode(native_view text, std::size_t at, char32_t& code_point) noexcept {
  const auto unit = [&](std::size_t i) { return static_cast<std::make_unsigned_t<native_char>>(text[i]); };
  const char32_t lead = unit(at);
  code_point = lead;
#if defined(_WIN32)
  if (lead >= 0xD800 && lead <= 0xDBFF && at + 1 < text.size() && unit(at + 1) >= 0xDC00 && unit(at + 1) <= 0xDFFF) {
    code_point = 0x10000 + ((lead - 0xD800) << 10) + (unit(at + 1) - 0xDC00);
    return 2;
  }
  return 1;
#else
  // ASCII, or a byte of no well-formed sequence, is itself.
  char32_t decoded = 0;
  std::size_t length = 0;
  if (lead < 0x80 || !decode_utf8(text, at, decoded, length)) return 1;
  code_point = decoded;
  return length;
#endif
}

constexpr char32_t folded(char32_t c, pattern_case matching) noexcept {
  return matching == pattern_case::ascii_ignored && c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

constexpr char32_t unfolded(char32_t c) noexcept {
  return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

// The set that starts at pattern[at] == '[': whether c is in it, and where the set ends (past its
// ']'); a '[' with no closing ']' stands for itself (set_end stays at).
bool in_set(native_view pattern, std::size_t at, char32_t c, pattern_case matching, std::size_t& set_end) noexcept {
  std::size_t next = at + 1;
  const bool negated = next < pattern.size() && (pattern[next] == '!' || pattern[next] == '^');
  if (negated) ++next;
  const char32_t lower = folded(c, matching);
  const char32_t upper = matching == pattern_case::ascii_ignored ? unfolded(lower) : c;
  bool found = false;
  for (bool first = true; next < pattern.size() && (first || pattern[next] != ']'); first = false) {
    char32_t low = 0;
    next += decode(pattern, next, low);
    char32_t high = low;
    if (next + 1 < pattern.size() && pattern[next] == '-' && pattern[next + 1] != ']') {
      next += 1 + decode(pattern, next + 1, high);
    }
    found = found || (low <= c && c <= high) || (low <= lower && lower <= high) || (low <= upper && upper <= high);
  }
  if (next >= pattern.size()) {
    set_end = at;
    return c == '[';
  }
  set_end = next + 1;
  return found != negated;
}

// The part of text that starts at or after at, past any separators; false where none is left.
bool part_at(native_view text, std::size_t at, native_view& part, std::size_t& after) noexcept {
  while (at < text.size() && is_separator(text[at])) ++at;
  if (at >= text.size()) return false;
  after = at;
  while (after < text.size() && !is_separator(text[after])) ++after;
  part = text.substr(at, after - at);
  return true;
}

// A path given as a folder and a name in it, seen part by part without joining them.
struct path_parts {
  native_view folder;
  native_view name;

  // Positions past the folder's end are the name's: there is just one part there.
  bool part_at(std::size_t at, native_view& part, std::size_t& after) const noexcept {
    if (at < folder.size() && queldrin::part_at(folder, at, part, after)) return true;
    if (at > folder.size() || name.empty()) return false;
    part = name;
    after = folder.size() + 1;
    return true;
  }
};

bool is_any_folders(native_view part) noexcept {
  return part.size() == 2 && part[0] == '*' && part[1] == '*';
}

bool parts_match(native_view pattern, const path_parts& path, pattern_case matching) noexcept {
  std::size_t at_pattern = 0;
  std::size_t at_path = 0;
  std::size_t after_star = native_view::npos;  // the pattern position after the last ** part
  std::size_t star_path = 0;                   // where the path stood when it was met
  native_view pattern_part;
  native_view path_part;
  std::size_t pattern_next = 0;
  std::size_t path_next = 0;
  while (path.part_at(at_path, path_part, path_next)) {
    const bool has_pattern_part = part_at(pattern, at_pattern, pattern_part, pattern_next);
    if (has_pattern_part && is_any_folders(pattern_part)) {
      at_pattern = after_star = pattern_next;
      star_path = at_path;
      continue;
    }
    if (has_pattern_part && name_matches(pattern_part, path_part, matching)) {
      at_pattern = pattern_next;
      at_path = path_next;
      continue;
    }
    if (after_star == native_view::npos) return false;
    // The last ** takes one more part.
    if (!path.part_at(star_path, path_part, star_path)) return false;
    at_path = star_path;
    at_pattern = after_star;
  }
  while (part_at(pattern, at_pattern, pattern_part, pattern_next)) {
    if (!is_any_folders(pattern_part)) return false;
    at_pattern = pattern_next;
  }
  return true;
}

}  // namespace

bool name_matches(native_view pattern, native_view name, pattern_case matching) noexcept {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = native_view::npos;  // the pattern position after the last star
  std::size_t star_name = 0;             // where the name stood when the last star was met
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = decode(name, n, c);
    if (p < pattern.size()) {
      char32_t wanted = 0;
      std::size_t after = p + decode(pattern, p, wanted);
      bool matched = wanted == '?' || folded(wanted, matching) == folded(c, matching);
      if (wanted == '[') {
        std::size_t set_end = p;
        matched = in_set(pattern, p, c, matching, set_end);
        after = set_end == p ? p + 1 : set_end;
      }
      if (matched) {
        p = after;
        n += length;
        continue;
      }
    }
    if (star == native_view::npos) return false;
    // The last star takes one more character.
    char32_t taken = 0;
    star_name += decode(name, star_name, taken);
    p = star;
    n = star_name;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool path_matches(native_view pattern, native_view path, pattern_case matching) noexcept {
  return parts_match(pattern, {path, {}}, matching);
}

bool is_path_pattern(native_view pattern) noexcept {
  for (const native_char c : pattern) {
    if (is_separator(c)) return true;
  }
  return false;
}

excluded_entries::excluded_entries(const std::vector<native_path>& patterns, pattern_case matching)
#if defined(_WIN32)
    : matching_(pattern_case::ascii_ignored) {
  static_cast<void>(matching);
#else
    : matching_(matching) {
#endif
  for (const native_path& pattern : patterns) {
    (is_path_pattern(pattern) ? path_patterns_ : name_patterns_).push_back(pattern);
  }
}

bool excluded_entries::excludes(native_view folder, native_view name) const noexcept {
  for (const native_path& pattern : name_patterns_) {
    if (name_matches(pattern, name, matching_)) return true;
  }
  for (const native_path& pattern : path_patterns_) {
    if (parts_match(pattern, {folder, name}, matching_)) return true;
  }
  return false;
}

}  // namespace queldrin
