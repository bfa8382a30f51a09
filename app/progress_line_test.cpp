// SPDX-License-Identifier: Apache-2.0
// Tests of the progress line: cut to the terminal's width by characters, drawn over what was
// longer before, and wiped whole.
#include "app/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace queldrin {
namespace {

using std::chrono::milliseconds;

TEST(ProgressLineTest, TheTextIsCutToTheWidthNeverInsideACharacter) {
  const progress_counts counts{.files_scanned = 2000, .bad_files = 12, .failures = 1};
  const std::string full = progress_line::text_of(counts, "/srv/\xc3\xa9t\xc3\xa9", milliseconds(2000), 200);
  EXPECT_EQ(full, "2000 files, 12 bad, 1 failure, 1000 files/s, 2.0 s: /srv/\xc3\xa9t\xc3\xa9");
  const std::size_t before_folder = full.find("/srv");
  const struct {
    std::size_t width;
    std::string text;
  } cases[] = {
      // The width less one column, that the line never wraps; each "\xc3\xa9" is taken as two
      // columns (as wide as a character can be), one byte in a Windows code page.
#if defined(_WIN32)
      {before_folder + 7, full.substr(0, before_folder + 6)},
      {before_folder + 11, full},
#else
      {before_folder + 6, full.substr(0, before_folder + 5)},
      {before_folder + 7, full.substr(0, before_folder + 5)},
      {before_folder + 8, full.substr(0, before_folder + 7)},
      {before_folder + 10, full.substr(0, before_folder + 8)},
      {before_folder + 11, full},
#endif
      {1, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_line::text_of(counts, "/srv/\xc3\xa9t\xc3\xa9", milliseconds(2000), c.width), c.text) << c.width;
  }
}

TEST(ProgressLineTest, ADrawCoversTheLongerOneBeforeItAndTheClearWipesIt) {
  std::ostringstream err;
  const auto start = progress_line::clock::time_point{};
  progress_line line(err, 80, start);
  EXPECT_TRUE(line.is_due(start));
  line.draw({.files_scanned = 1}, "/a/long/folder", start + milliseconds(1000));
  EXPECT_FALSE(line.is_due(start + milliseconds(1050)));
  EXPECT_TRUE(line.is_due(start + milliseconds(1100)));
  const std::string first = err.str();
  err.str("");
  line.draw({.files_scanned = 2}, "/b", start + milliseconds(1100));
  const std::string second = err.str();
  EXPECT_EQ(second.size(), first.size()) << "padded over the first";
  EXPECT_TRUE(second.starts_with("\r2 files, 0 bad, 0 failures, 2 files/s, 1.1 s: /b  ")) << second;
  err.str("");
  line.clear();
  EXPECT_EQ(err.str(), "\r" + std::string(std::string_view("2 files, 0 bad, 0 failures, 2 files/s, 1.1 s: /b").size(), ' ') + "\r")
      << "the padding is spaces already";
  err.str("");
  line.clear();
  EXPECT_EQ(err.str(), "") << "nothing left to wipe";
}

}  // namespace
}  // namespace queldrin
