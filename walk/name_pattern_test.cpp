// SPDX-License-Identifier: Apache-2.0
// Shell-style patterns as tables: stars, question marks, sets, ranges, negated sets, and a '[' with
// no ']' that stands for itself; characters of more than one unit, ASCII case ignored; and paths,
// whose stars never cross a separator and whose ** parts take any number of folders.
#include "walk/name_pattern.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace queldrin {
namespace {

// The pattern or name as the system would give it: on Windows, the UTF-8 text as UTF-16.
native_path native(const char* text) {
  const std::string_view bytes(text);
  if constexpr (sizeof(native_char) == 1) {
    return native_path(bytes.begin(), bytes.end());
  } else {
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end())).native();
  }
}

TEST(NamePatternTest, MatchesAsAShellMatchesNames) {
  struct row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // The banana rows turn on the step back to the last star: in *an*an* the first star takes b, the
  // second nothing and the third the final a, while *a*a*a*a* needs four a's and the name has
  // three. In []] the first ] is a member of the set, since a set cannot end before its first
  // member.
  const row table[] = {
      {"cache", "cache", true},       {"cache", "caches", false},   {"*", "", true},
      {"*", "anything", true},        {"*.tmp", "a.tmp", true},     {"*.tmp", "a.tmp.exe", false},
      {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},     {"*a*a*a*a*", "banana", false},
      {"*an*an*", "banana", true},    {"?.exe", "a.exe", true},     {"?.exe", "ab.exe", false},
      {"[abc].exe", "b.exe", true},   {"[abc].exe", "d.exe", false}, {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},       {"[^a-c]x", "dx", true},      {"[]]", "]", true},
      {"[unclosed", "[unclosed", true}, {"[unclosed", "u", false},  {"", "", true},
      {"", "a", false},               {"tmp-?", "tmp-1", true},     {"**", "x", true},
  };
  for (const row& each : table) {
    EXPECT_EQ(name_matches(native(each.pattern), native(each.name)), each.matches)
        << "'" << each.pattern << "' against '" << each.name << "'";
  }
}

// A character is one whatever its units: "\xc3\xa9" is U+00E9 and "\xf0\x9f\x98\x80" U+1F600 (a
// surrogate pair on Windows); a byte of no well-formed sequence is one character by itself.
TEST(NamePatternTest, OneCharacterIsOneCharacterAndRangesCompareCodePoints) {
  struct row {
    const char* pattern;
    const char* name;
    pattern_case matching;
    bool matches;
  };
  constexpr pattern_case exact = pattern_case::exact;
  constexpr pattern_case ignored = pattern_case::ascii_ignored;
  const row table[] = {
      {"?.exe", "\xc3\xa9.exe", exact, true},
      {"??.exe", "\xc3\xa9.exe", exact, false},
      {"?.exe", "\xf0\x9f\x98\x80.exe", exact, true},
      {"[\xc3\xa0-\xc3\xbf].exe", "\xc3\xa9.exe", exact, true},  // U+00E0 to U+00FF
      {"[a-z].exe", "\xc3\xa9.exe", exact, false},
      {"[!a-z].exe", "\xc3\xa9.exe", exact, true},
      {"[ -\xf4\x8f\xbf\xbf]x*", "\xc3\xa9xy", exact, true},  // up to U+10FFFF: no signed compare
      {"*\xc3\xa9", "caf\xc3\xa9", exact, true},
#if !defined(_WIN32)
      {"?.exe", "\xff.exe", exact, true},
      {"?.exe", "\xc3.exe", exact, true},  // a sequence cut short
#endif
      {"SETUP*", "setup.exe", exact, false},
      {"SETUP*", "setup.exe", ignored, true},
      {"[A-C]x", "bx", ignored, true},
      {"[a-c]x", "BX", ignored, true},
      {"\xc3\x89", "\xc3\xa9", ignored, false},  // only ASCII case is ignored
  };
  for (const row& each : table) {
    EXPECT_EQ(name_matches(native(each.pattern), native(each.name), each.matching), each.matches)
        << "'" << each.pattern << "' against '" << each.name << "'";
  }
}

TEST(NamePatternTest, PathPatternsMatchThePathFromItsStart) {
  struct row {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const row table[] = {
      {"sub/plain.exe", "sub/plain.exe", true},
      {"sub/plain.exe", "other/sub/plain.exe", false},  // from the start, not anywhere
      {"/sub/plain.exe", "sub/plain.exe", true},
      {"sub/*.exe", "sub/a.exe", true},
      {"sub/*.exe", "sub/deeper/a.exe", false},  // * does not cross a folder
      {"sub/?/a.exe", "sub/x/a.exe", true},
      {"*/a.exe", "sub/a.exe", true},
      {"**/tmp", "tmp", true},
      {"**/tmp", "a/b/c/tmp", true},
      {"**/tmp", "a/b/tmp/c", false},
      {"a/**/z.exe", "a/z.exe", true},
      {"a/**/z.exe", "a/b/c/z.exe", true},
      {"a/**/z.exe", "b/a/z.exe", false},
      {"a/**", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/b/c", true},
      {"a/**/b/c", "a/b/x/c", false},
      {"a//b", "a/b", true},
      {"sub/plain.exe", "sub", false},
  };
  for (const row& each : table) {
    EXPECT_EQ(path_matches(native(each.pattern), native(each.path)), each.matches)
        << "'" << each.pattern << "' against '" << each.path << "'";
  }
  const excluded_entries excluded({native("sub/plain.exe"), native("cache")}, pattern_case::exact);
  EXPECT_TRUE(excluded.excludes(native("sub"), native("plain.exe")));
  EXPECT_FALSE(excluded.excludes(native(""), native("plain.exe")));
  EXPECT_TRUE(excluded.excludes(native("x/y"), native("cache"))) << "a name pattern matches anywhere";
#if defined(_WIN32)
  EXPECT_TRUE(excluded.excludes(native("SUB"), native("Plain.EXE"))) << "case is ignored, as the file system does";
  EXPECT_TRUE(path_matches(native("sub\\plain.exe"), native("sub/plain.exe"))) << "either separator";
#endif
}

}  // namespace
}  // namespace queldrin
