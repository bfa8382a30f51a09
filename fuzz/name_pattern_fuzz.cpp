// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the --exclude patterns, names and paths, against a plain recursive reference written
// here from the rules; the input is a flag byte (ASCII case ignored or not), then the pattern and
// the text apart by a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "walk/name_pattern.h"

namespace {

using queldrin::pattern_case;

// One character of UTF-8 text: a well-formed sequence, else the byte alone.
std::vector<char32_t> characters_of(std::string_view text) {
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Leads that can start no well-formed sequence (0x80 to 0xC1, 0xF5 and up) get length 1, as
    // ASCII does, and so stand for themselves.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    char32_t decoded = length == 1 ? lead : lead & (0x7F >> length);
    bool well_formed = length > 1 && at + length <= text.size();
    for (std::size_t i = 1; well_formed && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      well_formed = (next & 0xC0) == 0x80;
      decoded = (decoded << 6) | (next & 0x3F);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // Overlong forms, surrogates and values past 0x10FFFF are refused here, after decoding. E0 80
    // 80 decodes to 0, below 0x800, so E0 becomes a character alone and the two bytes after it are
    // then read as one character each.
    if (length > 1 && (!well_formed || decoded < least || decoded > 0x10FFFF || (decoded >= 0xD800 && decoded <= 0xDFFF))) {
      length = 1;
      decoded = lead;
    }
    characters.push_back(decoded);
    at += length;
  }
  return characters;
}

char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Whether c is in the set at p[at] == '[' (end: past its ']'), or false with end at where no ']'
// closes it.
bool in_set(const std::vector<char32_t>& p, std::size_t at, char32_t c, bool folds, std::size_t& end, bool& closed) {
  std::size_t i = at + 1;
  const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negated) ++i;
  bool found = false;
  // With folding, a range holds c if it holds either case of it: 'B' is in [a-c] through 'b'. A
  // reversed range such as [c-a] holds nothing.
  const auto holds = [&](char32_t low, char32_t high) {
    if (low <= c && c <= high) return true;
    if (!folds) return false;
    const char32_t l = lower(c);
    const char32_t u = l >= 'a' && l <= 'z' ? l - 'a' + 'A' : l;
    return (low <= l && l <= high) || (low <= u && u <= high);
  };
  // A ']' right after the opening, or after the negation mark, is a member and does not close the
  // set: []a] holds ']' and 'a'.
  for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
    // A '-' makes a range when a character other than ']' follows it, so [a-] holds 'a' and '-'.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      found = found || holds(p[i], p[i + 2]);
      i += 3;
    } else {
      found = found || holds(p[i], p[i]);
      ++i;
    }
  }
  // Running off the end of the pattern means the set never closed; the result and end then have no
  // meaning, so the caller must look at closed first.
  closed = i < p.size();
  end = i + 1;
  return found != negated;
}

bool reference_name(const std::vector<char32_t>& p, std::size_t pi, const std::vector<char32_t>& n, std::size_t ni,
                    bool folds) {
  if (pi == p.size()) return ni == n.size();
  // The star either matches nothing more or takes one character and stays. This comes before the
  // test for an exhausted name, so that a* matches a.
  if (p[pi] == '*') return reference_name(p, pi + 1, n, ni, folds) || (ni < n.size() && reference_name(p, pi, n, ni + 1, folds));
  if (ni == n.size()) return false;
  if (p[pi] == '[') {
    std::size_t end = 0;
    bool closed = false;
    const bool matched = in_set(p, pi, n[ni], folds, end, closed);
    if (closed) return matched && reference_name(p, end, n, ni + 1, folds);
    return n[ni] == '[' && reference_name(p, pi + 1, n, ni + 1, folds);
  }
  const bool same = p[pi] == '?' || (folds ? lower(p[pi]) == lower(n[ni]) : p[pi] == n[ni]);
  return same && reference_name(p, pi + 1, n, ni + 1, folds);
}

// Empty parts are dropped, so /a//b/ gives the same parts as a/b. The split knows nothing of sets:
// [a/b] becomes [a and b], whose brackets are then literal.
std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool reference_path(const std::vector<std::string>& p, std::size_t pi, const std::vector<std::string>& t,
                    std::size_t ti, bool folds) {
  if (pi == p.size()) return ti == t.size();
  if (p[pi] == "**") return reference_path(p, pi + 1, t, ti, folds) || (ti < t.size() && reference_path(p, pi, t, ti + 1, folds));
  if (ti == t.size()) return false;
  return reference_name(characters_of(p[pi]), 0, characters_of(t[ti]), 0, folds) &&
         reference_path(p, pi + 1, t, ti + 1, folds);
}

// Short enough that the reference's search stays small.
constexpr std::size_t longest_text = 24;
constexpr std::size_t most_stars = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool folds = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t apart = rest.find('\0');
  if (apart == std::string_view::npos) return 0;
  const std::string pattern(rest.substr(0, apart));
  const std::string text(rest.substr(apart + 1));
  if (pattern.size() > longest_text || text.size() > longest_text) return 0;
  std::size_t stars = 0;
  for (const char c : pattern) stars += c == '*' ? 1 : 0;
  if (stars > most_stars) return 0;
  const pattern_case matching = folds ? pattern_case::ascii_ignored : pattern_case::exact;
  // A name has no slash, so name_matches is checked on such text alone, path_matches on both
  // kinds. The two can differ: on empty text * matches as a name but not as a path, which has no
  // part for it to take.
  if (text.find('/') == std::string::npos) {
    const bool expected = reference_name(characters_of(pattern), 0, characters_of(text), 0, folds);
    if (queldrin::name_matches(pattern, text, matching) != expected) std::abort();
  }
  const bool expected_path = reference_path(parts_of(pattern), 0, parts_of(text), 0, folds);
  if (queldrin::path_matches(pattern, text, matching) != expected_path) std::abort();
  return 0;
}
