// SPDX-License-Identifier: Apache-2.0
// The command line as a table: without an option the arguments mean what the plain dialogue makes
// of them; with options first, each is read, a wrong one is said, and one folder at most follows.
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace queldrin {
namespace {

bool is_help(std::string_view argument) {
  return argument == "--help";
}

command_line read(const std::vector<std::string>& arguments) {
  std::vector<const char*> texts{"queldrin-scanner"};
  for (const std::string& argument : arguments) texts.push_back(argument.c_str());
  return read_command_line(static_cast<int>(texts.size()), texts.data(), is_help);
}

TEST(OptionsTest, ArgumentsAreReadAsThePlainDialogueReadsThemUnlessOptionsComeFirst) {
  using request = command_line::request;
  struct row {
    std::vector<std::string> arguments;
    request asked;
    const char* folder;  // null: asked for at the prompt
  };
  const row table[] = {
      {{}, request::scan, nullptr},
      {{"tools"}, request::scan, "tools"},
      {{"--bogus"}, request::scan, "--bogus"},  // one word and no option: a folder, as ever
      {{"-x"}, request::scan, "-x"},
      {{"--"}, request::scan, "--"},
      {{"two", "words"}, request::scan, nullptr},  // more than one and no option: the prompt
      {{"--help"}, request::usage, nullptr},
      {{"--version"}, request::version, nullptr},
      {{"--no-wait"}, request::scan, nullptr},  // options and no folder: the prompt
      {{"--no-wait", "tools"}, request::scan, "tools"},
      {{"--no-wait", "--", "-tools"}, request::scan, "-tools"},
      {{"--", "--help"}, request::scan, "--help"},
      {{"--exclude", "*.tmp", "tools"}, request::scan, "tools"},
      {{"--bogus", "tools"}, request::wrong, nullptr},
      {{"--no-wait", "a", "b"}, request::wrong, nullptr},
      {{"--no-wait=yes", "tools"}, request::wrong, nullptr},
      {{"--format=xml", "tools"}, request::wrong, nullptr},
      {{"--exclude"}, request::wrong, nullptr},
      {{"--keep-going", "--help"}, request::usage, nullptr},
  };
  for (const row& each : table) {
    std::string shown;
    for (const std::string& argument : each.arguments) shown += "'" + argument + "' ";
    const command_line line = read(each.arguments);
    EXPECT_EQ(line.asked, each.asked) << shown;
    if (each.asked != request::scan) continue;
    EXPECT_EQ(line.folder.has_value(), each.folder != nullptr) << shown;
    if (line.folder && each.folder != nullptr) {
      EXPECT_EQ(*line.folder, each.folder) << shown;
    }
  }
}

TEST(OptionsTest, EveryOptionSetsWhatItSaysAndAWrongOneIsNamed) {
  const command_line line = read({"--no-wait", "--keep-going", "--one-file-system", "--fail-on-bad", "--ignore-case",
                                  "--format=json", "--exclude=*.tmp", "--exclude", "cache", "tools"});
  ASSERT_EQ(line.asked, command_line::request::scan);
  EXPECT_TRUE(line.options.no_wait && line.options.keep_going && line.options.one_file_system &&
              line.options.fail_on_bad && line.options.ignore_case);
  EXPECT_EQ(line.options.format, output_format::json_lines);
  EXPECT_EQ(line.options.excluded, (std::vector<std::string>{"*.tmp", "cache"}));
  EXPECT_EQ(read({"--bogus", "tools"}).wrong_text,
            "queldrin-scanner: unknown option '--bogus'\nTry 'queldrin-scanner --help' for more information.\n");
  EXPECT_EQ(read({}).options.format, output_format::dialogue) << "no option, nothing changed";
  EXPECT_EQ(read({"--progress", "tools"}).options.progress, progress_shown::always);
  EXPECT_EQ(read({"--progress", "--no-progress", "tools"}).options.progress, progress_shown::never) << "the last wins";
  for (const char* never_matches : {"--exclude=", "--exclude=sub/", "--exclude=/"}) {
    EXPECT_EQ(read({never_matches, "tools"}).asked, command_line::request::wrong) << never_matches;
  }
}

}  // namespace
}  // namespace queldrin
