// SPDX-License-Identifier: Apache-2.0
// Shell-style name patterns as a table: stars, question marks, sets, ranges, negated sets, and a
// '[' with no ']' that stands for itself.
#include "walk/name_pattern.h"

#include <gtest/gtest.h>

namespace queldrin {
namespace {

// Each char becomes one native_char, widened where that type is wider, which holds for the ASCII
// text of the table.
native_path native(const char* text) {
  return native_path(text, text + std::char_traits<char>::length(text));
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

}  // namespace
}  // namespace queldrin
