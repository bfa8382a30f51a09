// SPDX-License-Identifier: Apache-2.0
// Shell-style name patterns, matched by walking both texts once and going back only to the last
// star, so that no pattern takes more than the product of the two lengths.
#include "walk/name_pattern.h"

namespace queldrin {
namespace {

// The set that starts at pattern[at] == '[': whether c is in it, and where the set ends (past its
// ']'); a '[' with no closing ']' stands for itself (set_end stays at).
bool in_set(native_view pattern, std::size_t at, native_char c, std::size_t& set_end) noexcept {
  std::size_t next = at + 1;
  const bool negated = next < pattern.size() && (pattern[next] == '!' || pattern[next] == '^');
  if (negated) ++next;
  bool found = false;
  bool first = true;
  for (; next < pattern.size() && (first || pattern[next] != ']'); first = false) {
    const native_char low = pattern[next];
    if (next + 2 < pattern.size() && pattern[next + 1] == '-' && pattern[next + 2] != ']') {
      found = found || (low <= c && c <= pattern[next + 2]);
      next += 3;
    } else {
      found = found || low == c;
      ++next;
    }
  }
  if (next >= pattern.size()) {
    set_end = at;
    return c == '[';
  }
  set_end = next + 1;
  return found != negated;
}

}  // namespace

bool name_matches(native_view pattern, native_view name) noexcept {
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
    if (p < pattern.size()) {
      std::size_t after = p + 1;
      bool matched = pattern[p] == '?' || pattern[p] == name[n];
      if (pattern[p] == '[') {
        std::size_t set_end = p;
        matched = in_set(pattern, p, name[n], set_end);
        after = set_end == p ? p + 1 : set_end;
      }
      if (matched) {
        p = after;
        ++n;
        continue;
      }
    }
    if (star == native_view::npos) return false;
    p = star;  // the last star takes one more character
    n = ++star_name;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(const std::vector<native_path>& patterns, native_view name) noexcept {
  for (const native_path& pattern : patterns) {
    if (name_matches(pattern, name)) return true;
  }
  return false;
}

}  // namespace queldrin
