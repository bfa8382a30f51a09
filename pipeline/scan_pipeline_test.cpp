// SPDX-License-Identifier: Apache-2.0
// The pipeline against scanning one by one: the same files, scores and failure at every worker
// count, under descriptor limits, when its workers are let go halfway, and with every worker ended
// once it is gone. No wait of the scan ends unless it is woken, so a lost wake-up hangs.
#include "pipeline/scan_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

#if !defined(_WIN32)
#include "tests/posix_support.h"
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace queldrin {
namespace {

// A run as text: a line per file given, then how it ended.
struct pipeline_record {
  std::vector<std::string> files;
  std::string ending;
  unsigned threads_started = 0;
  std::uint64_t folders_listed_ahead = 0;
  bool went_back = false;
};

// A file given, as one line of the record.
std::string record_line(const score_result& result) {
  return result.narrow_path + (result.opened ? "" : " not opened") + (result.read_failed ? " not read" : "") + " " +
         std::to_string(result.pair_score);
}

// Lets the pipeline's threads go after so many files (never: 0).
pipeline_record run_pipeline(const std::string& folder, const scan_policy& policy, std::size_t let_go_after = 0,
                             const selection_rules& rules = {}) {
  const testing::watchdog guard("a pipeline over " + folder);
  pipeline_record record;
  try {
    scan_pipeline pipeline(narrow_to_native(folder), policy, rules);
    while (const score_result* result = pipeline.next_scored()) {
      record.files.push_back(record_line(*result));
      if (record.files.size() == let_go_after) pipeline.make_room();
      if (!result->opened || result->read_failed) break;  // where the dialogue ends the run
    }
    record.ending = "end";
    record.threads_started = pipeline.threads_started();
    record.folders_listed_ahead = pipeline.folders_listed_ahead();
    record.went_back = pipeline.went_back_to_one_by_one();
  } catch (const filesystem_operation_error& error) {
    record.ending = error.operation() + ": " + error.code().message();
  }
  return record;
}

constexpr scan_policy one_by_one{.processors = 1};

// So many workers, with so many files ahead of the one given out at most.
scan_policy with_workers(unsigned workers, std::size_t files_ahead = scan_policy{}.files_ahead) {
  return {.processors = workers + 1, .most_workers = workers, .files_ahead = files_ahead};
}

std::string difference(const pipeline_record& ahead, const pipeline_record& plain) {
  if (ahead.ending != plain.ending) return "ended \"" + ahead.ending + "\" against \"" + plain.ending + "\"";
  if (ahead.files.size() != plain.files.size()) {
    return std::to_string(ahead.files.size()) + " files against " + std::to_string(plain.files.size());
  }
  for (std::size_t i = 0; i < ahead.files.size(); ++i) {
    if (ahead.files[i] != plain.files[i]) return "file " + std::to_string(i) + ": " + ahead.files[i] + " against " + plain.files[i];
  }
  return {};
}

// Folders a few levels deep with .exe files on both sides of every verdict threshold among others,
// and large sibling folders, which are walked ahead.
void write_tree(const testing::temp_tree& tree, std::uint32_t seed) {
  std::mt19937 random(seed);
  static constexpr std::size_t sizes[] = {0, 2, 12500, 12501, 30000, 50001};
  for (int i = 0; i < 120; ++i) {
    std::string relative;
    for (auto depth = random() % 3; depth > 0; --depth) relative += std::string(1, static_cast<char>('a' + random() % 3)) + "/";
    relative += 'f';
    relative += std::to_string(i);
    relative += random() % 4 == 0 ? ".txt" : ".exe";
    tree.write(relative, testing::random_bytes(sizes[random() % std::size(sizes)], random()));
  }
  for (int folder = 0; folder < 4; ++folder) {
    for (int entry = 0; entry < 280; ++entry) {
      const bool is_exe = entry % 40 == 0;
      std::string relative = std::string(1, 'p');
      relative += std::to_string(folder);
      relative += "/e";
      relative += std::to_string(entry);
      relative += is_exe ? ".exe" : ".dat";
      tree.write(relative, is_exe ? testing::random_bytes(entry * 50, entry) : testing::bytes{});
    }
  }
}

TEST(ScanPipelineTest, EveryWorkerCountGivesWhatOneByOneGives) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const testing::temp_tree tree;
    write_tree(tree, seed);
    const std::string folder = tree.root().string();
    const pipeline_record plain = run_pipeline(folder, one_by_one);
    ASSERT_EQ(plain.ending, "end");
    EXPECT_EQ(plain.threads_started, 0U) << "one processor starts no thread";
    for (const unsigned workers : {1U, 2U, 4U, 14U}) {
      for (const std::size_t files_ahead : {std::size_t{256}, std::size_t{3}}) {
        const pipeline_record ahead = run_pipeline(folder, with_workers(workers, files_ahead));
        EXPECT_EQ(difference(ahead, plain), "") << "seed " << seed << ", " << workers << " workers, " << files_ahead
                                                << " files ahead";
        EXPECT_GE(ahead.threads_started, 1U);
#if (defined(__linux__) && !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)) || defined(_WIN32)
        EXPECT_GT(ahead.folders_listed_ahead, 0U) << "subfolders are listed ahead";
#endif
      }
    }
  }
}

// Each path longer than any before it, with a file passed over by its size beside every file
// given: every result names its own file, however a slot's path storage moved between the path
// and the result as files came and went. (Windows keeps the two forms apart: its paths this long
// would also need the long-path form in the test's own writes.)
#if !defined(_WIN32)
TEST(ScanPipelineTest, EverLongerPathsGiveWhatOneByOneGives) {
  const testing::temp_tree tree;
  std::string relative;
  for (int level = 0; level < 40; ++level) {
    relative += std::string(60, static_cast<char>('a' + level % 26));
    relative += '/';
    tree.write(relative + "f.exe", testing::random_bytes(static_cast<std::size_t>(level) * 700, level));
    tree.write_sparse(relative + "large.exe", max_scan_size);
  }
  const std::string folder = tree.root().string();
  const pipeline_record plain = run_pipeline(folder, one_by_one);
  ASSERT_EQ(plain.ending, "end");
  ASSERT_EQ(plain.files.size(), 40U);
  for (const unsigned workers : {1U, 4U}) {
    for (const std::size_t files_ahead : {std::size_t{256}, std::size_t{3}}) {
      EXPECT_EQ(difference(run_pipeline(folder, with_workers(workers, files_ahead)), plain), "")
          << workers << " workers, " << files_ahead << " files ahead";
    }
  }
}

// A long path's storage goes once its file is given: scanned one by one, the heap in use stays near
// what the walk and the file given hold, whatever long paths the window's slots held before.
#if defined(__GLIBC__)
TEST(ScanPipelineTest, ALongPathsStorageGoesWithItsFile) {
  const testing::temp_tree tree;
  std::string relative;
  for (int level = 0; level < 300; ++level) {
    relative += "level" + std::to_string(1000 + level) + "/";
    tree.write(relative + "f.exe", testing::random_bytes(2, level));
  }
  const testing::watchdog guard("a chain of long paths");
  scan_pipeline pipeline(narrow_to_native(tree.root().string()), one_by_one);
  std::size_t files = 0;
  std::size_t least_in_use = SIZE_MAX;
  std::size_t most_in_use = 0;
  while (pipeline.next_scored() != nullptr) {
    ++files;
    const std::size_t in_use = ::mallinfo2().uordblks;
    least_in_use = std::min(least_in_use, in_use);
    most_in_use = std::max(most_in_use, in_use);
  }
  EXPECT_EQ(files, 300U);
  EXPECT_LT(most_in_use - least_in_use, std::size_t{1} << 20) << "bytes in use grew with the paths given";
}
#endif
#endif

// A tree of folders and no selected file is listed ahead all the same; a file only at the end of a
// long walk, and one among folders listed ahead with their own subfolders, come out as one by one.
TEST(ScanPipelineTest, FoldersAloneAreListedAhead) {
  const testing::temp_tree tree;
  for (int folder = 0; folder < 40; ++folder) {
    for (int sub = 0; sub < 3; ++sub) {
      for (int entry = 0; entry < 6; ++entry) {
        std::string relative = "d";  // appended part by part: GCC 12 misreads a chain of + here
        relative += std::to_string(folder);
        relative += "/s";
        relative += std::to_string(sub);
        relative += "/e";
        relative += std::to_string(entry);
        relative += ".dat";
        tree.write(relative, {});
      }
    }
  }
  tree.write("d7/s1/late.exe", testing::random_bytes(20000, 7));
  const std::string folder = tree.root().string();
  const pipeline_record plain = run_pipeline(folder, one_by_one);
  ASSERT_EQ(plain.files.size(), 1U);
  const pipeline_record ahead = run_pipeline(folder, with_workers(4));
  EXPECT_EQ(difference(ahead, plain), "");
#if defined(__linux__) && !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
  EXPECT_GE(ahead.threads_started, 1U) << "workers for the listings alone";
  EXPECT_GT(ahead.folders_listed_ahead, 40U) << "subfolders are listed ahead";
#endif
}

// A folder listed ahead whose names are all left out is closed by its lister and passed over by
// the walk: only where nothing in it could be selected. Each kind of folder below sits among
// plain ones, so that it is listed ahead; a link named .exe and a subfolder keep theirs.
TEST(ScanPipelineTest, FoldersOfNothingSelectableArePassedOverAndNothingElse) {
  const testing::temp_tree tree;
  tree.write("real.dat", testing::random_bytes(3000, 3));
  for (int folder = 0; folder < 30; ++folder) {
    const std::string each = "d" + std::to_string(folder);
    switch (folder % 6) {
      case 0: tree.folder(each); break;  // nothing at all
      case 1: tree.write(each + "/a.dat", {}); tree.write(each + "/.exe", {}); break;
      case 2:  // a link named .exe, where the platform lets a test make one
#if defined(_WIN32)
        tree.write(each + "/l.exe", testing::random_bytes(300, folder));
#else
        tree.folder(each);
        tree.link(each + "/l.exe", "../real.dat");
#endif
        break;
      case 3: tree.write(each + "/sub/in.exe", testing::random_bytes(2000, folder)); break;
      case 4: tree.write(each + "/UP.EXE", testing::random_bytes(1000, folder)); break;
      default: tree.write(each + "/plain.exe", testing::random_bytes(500, folder)); break;
    }
#if !defined(_WIN32)
    if (folder % 6 == 1) testing::make_fifo(tree, each + "/pipe.exe");
#endif
  }
  const std::string folder = tree.root().string();
  for (const bool ignore_case : {false, true}) {
    selection_rules rules;
    rules.ignore_case = ignore_case;
    const pipeline_record plain = run_pipeline(folder, one_by_one, 0, rules);
    ASSERT_EQ(plain.ending, "end");
    ASSERT_EQ(plain.files.size(), ignore_case ? 20U : 15U);
    for (const unsigned workers : {2U, 4U}) {
      EXPECT_EQ(difference(run_pipeline(folder, with_workers(workers), 0, rules), plain), "")
          << workers << " workers, ignore_case " << ignore_case;
    }
  }
}

// The selection rules read ahead as one by one: the extension in any case, names passed over.
TEST(ScanPipelineTest, SelectionRulesGiveWhatOneByOneGives) {
  const testing::temp_tree tree;
  write_tree(tree, 7);
  for (int i = 0; i < 30; ++i) tree.write("b/SHOUT" + std::to_string(i) + ".EXE", testing::random_bytes(i * 500, i));
  const std::string folder = tree.root().string();
  const auto native = [](const char* text) { return narrow_to_native(text); };
  const selection_rules rules{.ignore_case = true, .excluded = {{native("a"), native("f1*"), native("p[13]")}, pattern_case::exact}};
  const pipeline_record plain = run_pipeline(folder, one_by_one, 0, rules);
  ASSERT_EQ(plain.ending, "end");
  EXPECT_GT(plain.files.size(), 30U);
  for (const unsigned workers : {1U, 4U}) {
    EXPECT_EQ(difference(run_pipeline(folder, with_workers(workers, 3), 0, rules), plain), "") << workers << " workers";
  }
  for (const std::string& file : plain.files) {
    EXPECT_EQ(file.find(folder + "/a/"), std::string::npos) << file;
    EXPECT_EQ(file.find("/p1/"), std::string::npos) << file;
  }
}

// A dialogue slower than the workers: every folder holds more files than the window, so the walk
// waits for room in each, over and over, while the workers list the folders ahead. The same files
// come out as one by one (a lost wake-up there hangs).
TEST(ScanPipelineTest, WorkersListTheFoldersAheadWhileTheDialogueIsSlow) {
  const testing::temp_tree tree;
  for (int folder = 0; folder < 12; ++folder) {
    for (int entry = 0; entry < 80; ++entry) {
      std::string relative = "d";
      relative += std::to_string(folder);
      relative += "/f";
      relative += std::to_string(entry);
      relative += ".exe";
      tree.write(relative, testing::random_bytes(100 + entry, entry));
    }
  }
  const std::string folder = tree.root().string();
  const pipeline_record plain = run_pipeline(folder, one_by_one);
  const testing::watchdog guard("a slow dialogue over " + folder);
  const scan_policy policy = with_workers(2, 16);
  pipeline_record ahead;
  scan_pipeline pipeline(narrow_to_native(folder), policy, {});
  while (const score_result* result = pipeline.next_scored()) {
    ahead.files.push_back(record_line(*result));
    if (ahead.files.size() < 200) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ahead.ending = "end";
  EXPECT_EQ(difference(ahead, plain), "");
#if defined(__linux__) && !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
  EXPECT_GT(pipeline.folders_listed_ahead(), 1U) << "the folders ahead are listed";
#endif
}

// Workers let go halfway: the files already handed to them come out in their order, the rest one
// by one, the same as one by one all along.
TEST(ScanPipelineTest, ThreadsLetGoHalfwayLeaveTheRunAsOneByOne) {
  const testing::temp_tree tree;
  write_tree(tree, 4);
  const std::string folder = tree.root().string();
  const pipeline_record plain = run_pipeline(folder, one_by_one);
  for (const std::size_t after : {20U, 40U, 90U}) {
    for (const unsigned workers : {1U, 4U}) {
      const pipeline_record let_go = run_pipeline(folder, with_workers(workers), after);
      EXPECT_EQ(difference(let_go, plain), "") << workers << " workers let go after " << after << " files";
      EXPECT_TRUE(let_go.went_back) << after;
    }
  }
}

#if defined(__linux__)
unsigned threads_of_this_process() {
  unsigned count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Every thread has ended once the pipeline is gone, whether the walk went to its end or a file
// could not be opened first (nothing holds a thread in the system here, so none is left behind).
TEST(ScanPipelineTest, NoThreadOutlivesThePipeline) {
  const testing::temp_tree tree;
  write_tree(tree, 5);
  // A first run starts whatever threads of their own the runtimes start once (a sanitizer's).
  static_cast<void>(run_pipeline(tree.root().string(), with_workers(4)));
  const unsigned before = threads_of_this_process();
  const pipeline_record completed = run_pipeline(tree.root().string(), with_workers(4));
  EXPECT_GE(completed.threads_started, 1U);
  EXPECT_EQ(threads_of_this_process(), before) << "after a walk to its end";

  tree.write("a/zz-locked.exe", {0x4D});
  ::chmod(tree.path("a/zz-locked.exe").c_str(), 0);
  const std::string said = testing::run_unprivileged_saying([&]() -> std::string {
    const unsigned child_before = threads_of_this_process();
    const pipeline_record ended = run_pipeline(tree.root().string(), with_workers(4));
    if (ended.files.empty() || ended.files.back().find(" not opened") == std::string::npos) {
      return "the run did not end at the locked file";
    }
    // A worker busy with a later file when the run ended is left to end by itself, at once.
    for (int waited = 0; waited < 1000 && threads_of_this_process() != child_before; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads_of_this_process() == child_before ? "" : "threads outlived the pipeline";
  });
  EXPECT_EQ(said, "");
}

// A run that ends the process leaves every worker behind, waiting or busy, and lets go of the
// folders it holds itself: a run ended early, deep in a chain, keeps none of its levels open.
TEST(ScanPipelineTest, ARunThatEndsTheProcessHoldsNoFolderOpenOnceItIsGone) {
  const testing::temp_tree tree;
  std::string level;
  for (int depth = 0; depth < 300; ++depth) {
    level += "l/";
    tree.write(level + "f.exe", testing::random_bytes(100, depth));
  }
  const std::string said = testing::run_unprivileged_saying([&]() -> std::string {
    const rlim_t open_before = testing::descriptors_open_now();
    {
      scan_policy policy = with_workers(4);
      policy.process_ends_with_run = true;
      scan_pipeline pipeline(narrow_to_native(tree.root().string()), policy);
      for (int files = 0; files < 150; ++files) {
        if (pipeline.next_scored() == nullptr) return "the chain ended early";
      }
    }
    // A worker busy at the end may still hold what its job touches: the folder it lists, a file
    // and its folder, or a batch of folders it is closing.
    const rlim_t open_after = testing::descriptors_open_now();
    return open_after <= open_before + 40 ? "" : std::to_string(open_after - open_before) + " more descriptors open";
  });
  EXPECT_EQ(said, "");
}

// Under every descriptor limit from where one by one just fails to where the workers have room,
// listing ahead and scoring ahead give what one by one gives.
TEST(ScanPipelineTest, DescriptorLimitsChangeNothing) {
  const testing::temp_tree tree;
  write_tree(tree, 6);
  const std::string folder = tree.root().string();
  const std::string said = testing::run_unprivileged_saying([&]() -> std::string {
    const rlim_t open_now = testing::descriptors_open_now();
    std::uint64_t most_listed_ahead = 0;
    for (rlim_t room = 2; room <= 30; ++room) {
      if (!testing::limit_descriptors_to(open_now + room)) return "no limit could be set";
      const pipeline_record plain = run_pipeline(folder, one_by_one);
      for (const unsigned workers : {2U, 8U}) {
        const pipeline_record ahead = run_pipeline(folder, with_workers(workers));
        if (std::string differs = difference(ahead, plain); !differs.empty()) {
          return std::to_string(room) + " descriptors of room, " + std::to_string(workers) + " workers: " + differs;
        }
        most_listed_ahead = std::max(most_listed_ahead, ahead.folders_listed_ahead);
      }
    }
#if !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
    if (most_listed_ahead == 0) return "no folder listed ahead at any limit";
#endif
    return {};
  });
  EXPECT_EQ(said, "");
}
#endif

#if !defined(_WIN32)
// Every file's pages dropped before each run, so that reads wait for the device and later files
// are read exactly: every file still comes out as one by one gives it.
TEST(ScanPipelineTest, FilesReadFromTheDeviceGiveWhatOneByOneGives) {
  const testing::temp_tree tree;
  write_tree(tree, 7);
  const std::string folder = tree.root().string();
  const auto drop_every_file = [&] {
    bool dropped = true;
    for (const auto& each : std::filesystem::recursive_directory_iterator(tree.root())) {
      if (each.is_regular_file()) dropped = testing::drop_from_cache(each.path().string()) && dropped;
    }
    return dropped;
  };
  const pipeline_record plain = run_pipeline(folder, one_by_one);
  // Which files have come into the cache by then is the device's timing: several runs each.
  for (const unsigned workers : {2U, 8U, 2U, 8U, 2U, 8U}) {
    if (!drop_every_file()) GTEST_SKIP() << "this file system keeps every file's pages in memory";
    const pipeline_record ahead = run_pipeline(folder, with_workers(workers));
    EXPECT_EQ(difference(ahead, plain), "") << workers << " workers";
  }
  // Under a few descriptors of room the run is still the one by one run under the same limit
  // (read after it, from the cache).
  for (const rlim_t room : {rlim_t{4}, rlim_t{8}, rlim_t{16}}) {
    if (!drop_every_file()) GTEST_SKIP() << "this file system keeps every file's pages in memory";
    const std::string said = testing::run_unprivileged_saying([&]() -> std::string {
      if (!testing::limit_descriptors_to(testing::descriptors_open_now() + room)) return "no limit could be set";
      const pipeline_record ahead = run_pipeline(folder, with_workers(8));
      const pipeline_record plain_here = run_pipeline(folder, one_by_one);
      return difference(ahead, plain_here);
    });
    EXPECT_EQ(said, "") << room << " descriptors of room";
  }
}
#endif

}  // namespace
}  // namespace queldrin
