// SPDX-License-Identifier: Apache-2.0
// Both path syntaxes as pure text, on every platform: file names, extensions and the joining rule.
#include "walk/path_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace queldrin {
namespace {

namespace syntax = path_syntax;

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
    EXPECT_EQ(syntax::extension_of_file_name(std::string_view(c.file_name)), c.extension) << c.file_name;
    const std::wstring wide(c.file_name, c.file_name + std::char_traits<char>::length(c.file_name));
    const std::wstring wide_extension(c.extension, c.extension + std::char_traits<char>::length(c.extension));
    EXPECT_EQ(syntax::extension_of_file_name(std::wstring_view(wide)), wide_extension) << c.file_name;
  }
}

TEST(PosixSyntaxTest, FileNameAndJoining) {
  static const struct {
    const char* path;
    const char* file_name;
  } names[] = {{"dir/a.exe", "a.exe"}, {"a.exe", "a.exe"}, {"dir/", ""}, {"/", ""},
               {"dir\\a.exe", "dir\\a.exe"}, {"C:a.exe", "C:a.exe"}, {"a.exe:s", "a.exe:s"}};
  for (const auto& c : names) EXPECT_EQ(syntax::posix::file_name(std::string_view(c.path)), c.file_name) << c.path;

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
    std::string second = c.folder;
    syntax::windows::append_name(second, std::string_view("x"));
    syntax::windows::append_name(second, std::string_view("b.exe"));
    EXPECT_EQ(second, c.second) << c.folder;
  }
}

}  // namespace
}  // namespace queldrin
