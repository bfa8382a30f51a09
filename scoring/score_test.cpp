// The file scorer on real files: thresholds, files larger than the read buffer, and the ways a
// file can fail to be read.
#include "scoring/score.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/bit_text_oracle.h"
#include "tests/test_support.h"

#if !defined(_WIN32)
#include "tests/posix_support.h"
#endif

namespace queldrin {
namespace {

using testing::bytes;
using testing::concatenated;
using testing::repeated;

class ScoreFileTest : public ::testing::Test {
 protected:
  testing::temp_tree tree;
};

TEST_F(ScoreFileTest, ScoresAndVerdictsAtTheThresholds) {
  static const struct {
    const char* name;
    bytes content;
    double score;
    bool is_bad;
  } cases[] = {
      {"empty", {}, 0.0, true},
      {"one AA", {0xAA}, 4.0, true},
      {"one FF", {0xFF}, 16.0, true},
      {"one 00", {0x00}, 12.0, true},
      {"4D 5A", {0x4D, 0x5A}, 17.0, true},
      {"12500 FF", repeated(0xFF, 12500), 200000.0, true},
      {"12499 FF, F1, AA", concatenated(repeated(0xFF, 12499), {0xF1, 0xAA}), 200001.0, false},
      {"50000 AA", repeated(0xAA, 50000), 200000.0, true},
      {"50001 AA", repeated(0xAA, 50001), 200004.0, false},
  };
  for (const auto& c : cases) {
    const std::string file = tree.write("f.exe", c.content);
    const score_result result = score_file(narrow_to_native(file));
    EXPECT_TRUE(result.opened) << c.name;
    EXPECT_FALSE(result.read_failed) << c.name;
    EXPECT_EQ(result.narrow_path, file) << c.name;
    EXPECT_EQ(result.pair_score, c.score) << c.name;
    EXPECT_EQ(result.is_bad, c.is_bad) << c.name;
  }
}

// Reading stops once the score is above the limit, since no later byte can lower it. The verdict
// is the whole file's in every case; the score is that of what was read, which for a regular file
// is its first 64 KiB (the first request), or the whole file when it is shorter.
TEST_F(ScoreFileTest, ReadingStopsAtTheVerdictWhichIsAlwaysTheWholeFiles) {
  constexpr std::size_t first_request = 64 * 1024;
  const bytes random = testing::random_bytes((1 << 20) + 3, 7);
  const bytes low_then_random = concatenated(repeated(0xFF, 12500), random);  // 200000, then more
  const bytes least_scores = repeated(0xAA, first_request + 1);
  static const std::size_t sizes[] = {12500, 12501, 50000, 50001, first_request - 1, first_request,
                                      first_request + 1, 262144, 262145, (1 << 20) + 3};
  for (const bytes* content : {&random, &low_then_random, &least_scores}) {
    for (const std::size_t size : sizes) {
      if (size > content->size()) continue;
      const bytes prefix(content->begin(), content->begin() + static_cast<std::ptrdiff_t>(size));
      const double whole_score = testing::oracle_pair_score(prefix);
      const score_result result = score_file(narrow_to_native(tree.write("f.exe", prefix)));
      ASSERT_TRUE(result.opened && !result.read_failed) << size;
      EXPECT_EQ(result.is_bad, whole_score <= bad_score_limit) << size;
      const std::size_t read_size = std::min(size, first_request);
      const bytes read_part(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(read_size));
      EXPECT_EQ(result.pair_score, size <= first_request ? whole_score : testing::oracle_pair_score(read_part))
          << size;
      if (size > first_request) {
        EXPECT_GT(result.pair_score, bad_score_limit) << size;
      }
    }
  }
}

TEST_F(ScoreFileTest, ALargeFileLeavesNoTraceInTheNextSmallOne) {
  const std::string small = tree.write("small.exe", {0x4D, 0x5A});
  const score_result alone = score_file(narrow_to_native(small));
  score_file(narrow_to_native(tree.write("large.exe", testing::random_bytes(3 << 20, 11))));
  const score_result after_large = score_file(narrow_to_native(small));
  EXPECT_EQ(after_large.pair_score, 17.0);
  EXPECT_EQ(after_large.pair_score, alone.pair_score);
}

#if !defined(_WIN32)
TEST_F(ScoreFileTest, WhatCannotBeOpenedAsARegularFileIsAnOpenFailure) {
  // A FIFO that took a file's place must not block: it is refused once opened.
  const std::string missing = tree.path("missing.exe");
  const std::string fifo = testing::make_fifo(tree, "pipe.exe");
  const std::string folder = tree.folder("folder.exe");
  for (const std::string& path : {missing, fifo, folder}) {
    const score_result result = score_file(narrow_to_native(path));
    EXPECT_FALSE(result.opened) << path;
    EXPECT_EQ(result.narrow_path, path);
    EXPECT_EQ(result.pair_score, 0.0);
  }
}

TEST_F(ScoreFileTest, AReadErrorIsReportedNotScored) {
  // /proc/self/mem is a regular file of size 0 whose first read at offset 0 fails with EIO.
  const score_result result = score_file(narrow_to_native(tree.link("mem.exe", "/proc/self/mem")));
  EXPECT_TRUE(result.opened);
  EXPECT_TRUE(result.read_failed);
  EXPECT_EQ(result.pair_score, 0.0);
}

TEST_F(ScoreFileTest, AFileWithoutReadPermissionCannotBeOpened) {
  const std::string file = tree.write("locked.exe", {0x00});
  ::chmod(file.c_str(), 0);
  const int status = testing::run_unprivileged([&file] {
    const score_result result = score_file(narrow_to_native(file));
    return !result.opened && result.narrow_path == file ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

#endif  // POSIX: FIFOs, /proc and permissions

}  // namespace
}  // namespace queldrin
