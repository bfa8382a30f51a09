// The file scorer on real files: thresholds, files larger than the read buffer, and the ways a
// file can fail to be read.
#include "scoring/score.h"

#include <gtest/gtest.h>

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

// Sizes around the read buffer's multiples catch a chunk dropped or scored twice.
TEST_F(ScoreFileTest, FilesLargerThanTheReadBufferScoreAsTheirBitText) {
  const bytes content = testing::random_bytes((1 << 20) + 3, 7);
  for (const std::size_t size : {std::size_t{262143}, std::size_t{262144}, std::size_t{262145}, std::size_t{524288}, content.size()}) {
    const bytes prefix(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
    const score_result result = score_file(narrow_to_native(tree.write("big.exe", prefix)));
    EXPECT_EQ(result.pair_score, testing::oracle_pair_score(prefix)) << size;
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
