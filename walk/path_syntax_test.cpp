// SPDX-License-Identifier: Apache-2.0
// Both path syntaxes as pure text, on every platform: file names, extensions and the joining rule.
#include "walk/path_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace queldrin {
namespace {

namespace syntax = path_syntax;

// The dot's place decides each row: in ".exe" the last dot is the first character, so there is no
// extension, while in "..exe" it is at index 1 and ".exe" is left. "setup.exe." ends in a dot, and
// that rule comes before the search for the last dot, so the result is "." alone.
TEST(ExtensionRuleTest, MatchesTheFileNameRules) {
  static const struct {
    const char* file_name;
    const char* extension;
  } cases[] = {
      {"setup.exe", ".exe"}, {"SETUP.EXE", ".EXE"}, {"pack.tar.exe", ".exe"}, {".exe", ""},
      {"setup.exe.", "."},   {"..exe", ".exe"},     {"setup", ""},            {"", ""},
      {"x", ""},             {"..", ""},            {".", ""},                {"a.", "."},
  };
  for (const auto& c : cases) {
    // The view is made here because the template deduces its character type from the argument, and
    // a plain const char* would not deduce.
    EXPECT_EQ(syntax::extension_of_file_name(std::string_view(c.file_name)), c.extension) << c.file_name;
    // The same row again in wchar_t, so that the rule is also compiled and run for wide text;
    // copying char by char is enough for ASCII names.
    const std::wstring wide(c.file_name, c.file_name + std::char_traits<char>::length(c.file_name));
    const std::wstring wide_extension(c.extension, c.extension + std::char_traits<char>::length(c.extension));
    EXPECT_EQ(syntax::extension_of_file_name(std::wstring_view(wide)), wide_extension) << c.file_name;
  }
}

// A backslash and a colon are ordinary characters in this syntax, so "dir\a.exe" and "C:a.exe" are
// whole file names here, unlike in the Windows tests below.
TEST(PosixSyntaxTest, FileNameAndJoining) {
  static const struct {
    const char* path;
    const char* file_name;
  } names[] = {{"dir/a.exe", "a.exe"}, {"a.exe", "a.exe"}, {"dir/", ""}, {"/", ""},
               {"dir\\a.exe", "dir\\a.exe"}, {"C:a.exe", "C:a.exe"}, {"a.exe:s", "a.exe:s"}};
  for (const auto& c : names) EXPECT_EQ(syntax::posix::file_name(std::string_view(c.path)), c.file_name) << c.path;

  // Only the folder's last character is looked at: "data//" keeps both of its slashes and gets no
  // third, and "C:" gets a slash like any other name.
  static const struct {
    const char* folder;
    const char* joined;
  } joins[] = {{"data", "data/a.exe"}, {"data/", "data/a.exe"}, {"data//", "data//a.exe"},
               {"", "a.exe"},          {"/", "/a.exe"},         {"C:", "C:/a.exe"}};
  for (const auto& c : joins) {
    std::string folder = c.folder;
    syntax::posix::append_name(folder, std::string_view("a.exe"));
    EXPECT_EQ(folder, c.joined) << c.folder;
  }
}

// The root name is cut off before the search for a separator: "\\server" is all root name and
// leaves nothing, while "\\server\share" leaves "\share" and so "share". In "1:a.exe" the 1 is no
// drive letter, so the colon starts a stream and the name is "1".
TEST(WindowsSyntaxTest, FileNameAfterTheRootNameAndBeforeAStream) {
  static const struct {
    const char* path;
    const char* file_name;
  } cases[] = {
      {R"(C:\data\a.exe)", "a.exe"},        {"C:/data/a.exe", "a.exe"},
      {R"(C:/data\a.exe)", "a.exe"},        {"C:a.exe", "a.exe"},
      {"C:", ""},                           {R"(C:\)", ""},
      {R"(\\server\share\a.exe)", "a.exe"}, {R"(\\server)", ""},
      {R"(\\server\share)", "share"},       {"a.exe:stream:$DATA", "a.exe"},
      {R"(C:\data\a.exe:hidden.txt)", "a.exe"}, {R"(dir\:x)", ""},
      {"data", "data"},                     {R"(tools.exe\)", ""},
      {"1:a.exe", "1"},                     {R"(C:\x.y\setup)", "setup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax::windows::file_name(std::string_view(c.path)), c.file_name) << c.path;
  }
}

// Separators already in the folder text are never rewritten, so "C:/data" joins to a path with
// both kinds.
TEST(WindowsSyntaxTest, JoiningFollowsTheFolderTextAsGiven) {
  // Each folder text, then the path of a.exe directly inside it and of b.exe inside its subfolder x.
  static const struct {
    const char* folder;
    const char* first;
    const char* second;
  } cases[] = {
      {R"(C:\data)", R"(C:\data\a.exe)", R"(C:\data\x\b.exe)"},
      {R"(C:\data\)", R"(C:\data\a.exe)", R"(C:\data\x\b.exe)"},
      {"C:/data", R"(C:/data\a.exe)", R"(C:/data\x\b.exe)"},
      {"C:/data/", R"(C:/data/a.exe)", R"(C:/data/x\b.exe)"},
      {"data", R"(data\a.exe)", R"(data\x\b.exe)"},
      {"C:", "C:a.exe", R"(C:x\b.exe)"},
      {"z:", "z:a.exe", R"(z:x\b.exe)"},
      {"", "a.exe", R"(x\b.exe)"},
      {R"(\\server\share)", R"(\\server\share\a.exe)", R"(\\server\share\x\b.exe)"},
  };
  for (const auto& c : cases) {
    std::string first = c.folder;
    syntax::windows::append_name(first, std::string_view("a.exe"));
    EXPECT_EQ(first, c.first) << c.folder;
    // Two joins on one string, as when a walk goes down a level: "C:" takes x with no separator,
    // but "C:x" is no longer a drive designator alone, so b.exe gets its backslash.
    std::string second = c.folder;
    syntax::windows::append_name(second, std::string_view("x"));
    syntax::windows::append_name(second, std::string_view("b.exe"));
    EXPECT_EQ(second, c.second) << c.folder;
  }
}

// Each path, the full path that the system makes of it, and the form in which it goes to the
// system. long_a and long_b are names that take the full path past the classic limit.
TEST(WindowsSyntaxTest, PathsPastTheClassicLimitGoInTheirVerbatimForm) {
  const std::string long_a(150, 'a');
  const std::string long_b(150, 'b');
  const std::string at_limit(syntax::windows::classic_path_limit - 3, 'c');  // C:\ and then these
  // The full path's length decides, not the given path's: short.exe has 9 units but a full path of
  // 258, so it goes verbatim. The NUL row is the reverse, a long path whose full form \\.\NUL has
  // 7 units, so the path goes unchanged. Paths already verbatim or naming a device keep even their
  // forward slash.
  const struct {
    std::string path;
    std::string full_path;
    std::string system_form;
  } cases[] = {
      {R"(C:\data\a.exe)", R"(C:\data\a.exe)", R"(C:\data\a.exe)"},
      {"C:\\" + long_a + "\\" + long_b, "C:\\" + long_a + "\\" + long_b, R"(\\?\C:\)" + long_a + "\\" + long_b},
      {"C:" + long_a + "\\" + long_b, "C:\\cwd\\" + long_a + "\\" + long_b, R"(\\?\C:\cwd\)" + long_a + "\\" + long_b},
      {R"(\\server\share\)" + long_a + "\\" + long_b, R"(\\server\share\)" + long_a + "\\" + long_b,
       R"(\\?\UNC\server\share\)" + long_a + "\\" + long_b},
      {R"(\\?\C:\)" + long_a + "/" + long_b, R"(\\?\C:\)" + long_a + "/" + long_b, R"(\\?\C:\)" + long_a + "/" + long_b},
      {R"(\\.\pipe\)" + long_a + long_b, R"(\\.\pipe\)" + long_a + long_b, R"(\\.\pipe\)" + long_a + long_b},
      {R"(\??\C:\)" + long_a + long_b, R"(\??\C:\)" + long_a + long_b, R"(\??\C:\)" + long_a + long_b},
      {R"(..\x\)" + long_a + "/" + long_b, R"(C:\x\)" + long_a + "\\" + long_b, R"(\\?\C:\x\)" + long_a + "\\" + long_b},
      {"C:\\" + long_a + "\\" + long_b + "\\a.exe. ", "C:\\" + long_a + "\\" + long_b + "\\a.exe",
       R"(\\?\C:\)" + long_a + "\\" + long_b + "\\a.exe"},
      {"C:\\" + long_a + "\\" + long_b + "\\NUL", R"(\\.\NUL)", "C:\\" + long_a + "\\" + long_b + "\\NUL"},
      {R"(C:\)" + at_limit, R"(C:\)" + at_limit, R"(\\?\C:\)" + at_limit},
      {R"(C:\)" + at_limit.substr(1), R"(C:\)" + at_limit.substr(1), R"(C:\)" + at_limit.substr(1)},
      {"short.exe", R"(C:\)" + at_limit + R"(\short.exe)", R"(\\?\C:\)" + at_limit + R"(\short.exe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax::windows::long_path_form(std::string_view(c.path), std::string_view(c.full_path)),
              c.system_form)
        << c.path;
  }
  EXPECT_EQ((R"(C:\)" + at_limit).size(), syntax::windows::classic_path_limit);
}

// A verbatim path also counts as fully qualified, because its two leading separators are all that
// the network check looks at.
TEST(WindowsSyntaxTest, FullyQualifiedPathsAndVerbatimForms) {
  for (const char* path : {R"(C:\x)", "C:/x", R"(\\server\share)", R"(\\?\C:\x)"}) {
    EXPECT_TRUE(syntax::windows::is_fully_qualified(std::string_view(path))) << path;
  }
  // Each of these still depends on a current folder or drive: "\x" has a single leading separator,
  // and "C:" lacks the separator that has to follow the drive.
  for (const char* path : {"C:x", "x", R"(\x)", "", "C:"}) {
    EXPECT_FALSE(syntax::windows::is_fully_qualified(std::string_view(path))) << path;
  }
  for (const char* path : {R"(\\?\C:\x)", R"(\\.\COM1)", R"(\??\C:\x)", "//?/C:/x"}) {
    EXPECT_TRUE(syntax::windows::is_verbatim_or_device(std::string_view(path))) << path;
  }
  // "\\?" has three units and the prefix needs four, closing separator included; "\\server\share"
  // has a letter where the question mark or dot would stand.
  for (const char* path : {R"(\\server\share)", R"(C:\x)", R"(\\?)"}) {
    EXPECT_FALSE(syntax::windows::is_verbatim_or_device(std::string_view(path))) << path;
  }
}

}  // namespace
}  // namespace queldrin
