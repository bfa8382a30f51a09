// SPDX-License-Identifier: Apache-2.0
// The file scorer on real files: thresholds, files larger than the read buffer, and the ways a
// file can fail to be read.
#include "scoring/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/bit_text_oracle.h"
#include "tests/test_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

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
// is the whole file's in every case. The score is that of what was read: the whole file when it is
// bad, else a prefix of at most 50,001 bytes (a byte adds at least 4) whose score is above the limit.
TEST_F(ScoreFileTest, ReadingStopsAtTheVerdictWhichIsAlwaysTheWholeFiles) {
  constexpr std::size_t surely_deciding_length = 50001;
  const bytes random = testing::random_bytes((1 << 20) + 3, 7);
  const bytes low_then_random = concatenated(repeated(0xFF, 12500), random);  // 200000, then more
  const bytes least_scores = repeated(0xAA, 70000);
  const bytes most_then_least = concatenated(repeated(0xFF, 12000), least_scores);
  static const std::size_t sizes[] = {12500, 12501, 12502, 50000, 50001, 50002, 65535, 65536,
                                      65537, 262144, 262145, (1 << 20) + 3};
  for (const bytes* content : {&random, &low_then_random, &least_scores, &most_then_least}) {
    for (const std::size_t size : sizes) {
      if (size > content->size()) continue;
      const bytes prefix(content->begin(), content->begin() + static_cast<std::ptrdiff_t>(size));
      const double whole_score = testing::oracle_pair_score(prefix);
      const score_result result = score_file(narrow_to_native(tree.write("f.exe", prefix)));
      ASSERT_TRUE(result.opened && !result.read_failed) << size;
      EXPECT_EQ(result.is_bad, whole_score <= bad_score_limit) << size;
      if (whole_score <= bad_score_limit) {
        EXPECT_EQ(result.pair_score, whole_score) << size;
        continue;
      }
      EXPECT_GT(result.pair_score, bad_score_limit) << size;
      double prefix_score = 0;  // the score of each prefix in turn, until one matches
      std::size_t length = 0;
      while (length < std::min(size, surely_deciding_length) && prefix_score < result.pair_score) {
        prefix_score += testing::oracle_pair_score(bytes{prefix[length++]});
      }
      EXPECT_EQ(prefix_score, result.pair_score) << "no prefix of at most 50,001 bytes, size " << size;
    }
  }
}

// The bytes read are exactly the requests: 12,501 first, then m / 4 + 1 with a margin m left
// below the limit, each read whole whatever a single read gives, and a bad file to its end.
TEST_F(ScoreFileTest, TheBytesReadAreExactlyTheRequests) {
  const struct {
    const char* what;
    testing::bytes content;
    std::uint64_t bytes_read;
  } cases[] = {
      {"decided by the first request", testing::repeated(0xFF, 60000), 12501},
      {"a second request of m / 4 + 1", testing::repeated(0x00, 60000), 12501 + (200000 - 12501 * 12) / 4 + 1},
      {"a bad file, read to its end", testing::repeated(0xAA, 50000), 50000},
      {"shorter than the first request", testing::repeated(0x00, 7000), 7000},
  };
  for (const auto& c : cases) {
    const score_result result = score_file(narrow_to_native(tree.write("f.exe", c.content)));
    EXPECT_EQ(result.bytes_read, c.bytes_read) << c.what;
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

#if defined(__linux__)
// The pages of a file's start that the system holds, of the first count.
std::size_t resident_pages(const std::string& file, std::size_t count) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, count * page, PROT_READ, MAP_SHARED, descriptor, 0);
  ::close(descriptor);
  std::vector<unsigned char> residency(count);
  ::mincore(mapped, count * page, residency.data());
  ::munmap(mapped, count * page);
  return static_cast<std::size_t>(std::count_if(residency.begin(), residency.end(), [](unsigned char each) {
    return (each & 1) != 0;
  }));
}

TEST_F(ScoreFileTest, AskingForAFilesFirstBytesBringsThemInWithoutAScore) {
  const std::string file = tree.write("asked.exe", testing::random_bytes(256 * 1024, 7));
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::fdatasync(descriptor);
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
  if (resident_pages(file, 8) != 0) GTEST_SKIP() << "this file system keeps every page of its files";
  recursive_directory_iterator walk(narrow_to_native(tree.root().string()));
  ask_for_first_bytes(*walk.entry().folder, narrow_to_native("asked.exe"));
  ask_for_first_bytes(*walk.entry().folder, narrow_to_native("missing.exe"));  // nothing to ask for
  // The ask does not wait for its pages: they come in meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (resident_pages(file, 8) < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(resident_pages(file, 8), 8U) << "the first 32 KiB, what a scoring reads first";
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LT(resident_pages(file, 256 * 1024 / page), 256 * 1024 / page) << "and not the whole file";
}
#endif

#endif  // POSIX: FIFOs, /proc and permissions

}  // namespace
}  // namespace queldrin
