// SPDX-License-Identifier: Apache-2.0
// Walking ahead on its own, over real branching trees: the walk selects exactly what it selects
// without helpers, shut folders raise where the walk reaches them, and no helper starts where no job
// can be given.
#include "walk/listing_ahead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/posix_support.h"
#include "walk/walk.h"

namespace queldrin {
namespace {

class ListingAheadTest : public ::testing::Test {
 protected:
  testing::temp_tree tree;
};

// A tree of many sibling folders over three levels (six at the top), with files, links to folders and empty
// folders, the same for a seed.
void write_branching_tree(const testing::temp_tree& at, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::function<void(const std::string&, int)> fill = [&](const std::string& folder, int depth) {
    for (auto files = random() % 4; files > 0; --files) at.write(folder + "f" + std::to_string(random() % 100) + ".exe", {});
    if (random() % 6 == 0) at.link(folder + "up", "..");
    if (depth == 3) return;
    for (auto folders = depth == 0 ? 6 : random() % 7; folders > 0; --folders) {
      const std::string sub = folder + "d" + std::to_string(random() % 1000) + "/";
      at.folder(sub);
      fill(sub, depth + 1);
    }
  };
  fill("", 0);
}

// A whole walk as text, a line per entry that the filters select, and what ended it, with subfolders
// walked ahead by so many helpers (none: the plain walk); gives_descriptors says whether a job may be
// given at all. most_items is what a helper may keep of one subfolder; the walk pauses for
// pause_per_entry at every entry, as a walk busy with what it yields would; offers_as_it_takes is
// the walk's cached_scoring's.
struct walk_record {
  std::vector<std::string> entries;
  std::string ending;
  unsigned helpers_started = 0;
  std::size_t jobs_left = 0;  // held once the walk is over: none after a walk to its end
  std::size_t subfolders_taken_walked = 0;
};

walk_record walk_listing_ahead(const std::string& folder, unsigned helpers, bool gives_descriptors = true,
                               std::size_t most_items = 16, const selection_rules& rules = {},
                               std::chrono::milliseconds pause_per_entry = {}, bool offers_as_it_takes = true) {
  const testing::watchdog guard("a walk over " + folder + " with " + std::to_string(helpers) + " helpers");
  walk_record record;
  listing_ahead lister({.most_helpers = helpers,
                        .most_folders_ahead = 8,
                        .names_looked_at_per_folder = 2,
                        .most_items_per_folder = most_items},
                       [] { return true; }, [gives_descriptors](std::size_t) { return gives_descriptors; });
  try {
    recursive_directory_iterator walk(folder, rules);
    if (helpers > 0) walk.list_ahead_with(&lister, {.offers_as_it_takes = [=] { return offers_as_it_takes; }});
    for (; !walk.at_end(); walk.advance()) {
      const directory_entry& entry = walk.entry();
      if (passes_filters_before_size(entry)) record.entries.push_back(entry.path + (entry.is_link ? "@" : ""));
      std::this_thread::sleep_for(pause_per_entry);
    }
    record.ending = "end";
    record.jobs_left = lister.descriptors_held();
    record.subfolders_taken_walked = lister.subfolders_taken_walked();
  } catch (const filesystem_operation_error& error) {
    record.ending = error.operation() + " " + error.failed_path() + ": " + error.code().message();
  }
  lister.end_helpers(false);
  record.helpers_started = lister.helpers_started();
  return record;
}

// Walking ahead changes nothing the walk selects: the same files in the same order, and a folder
// that cannot be listed (mode 0, here at random places, checked without root's rights) raises
// exactly where the walk reaches it, with the files before it yielded and nothing after; so too
// where a helper may keep almost nothing and gives almost every subfolder back.
TEST_F(ListingAheadTest, SelectsExactlyWhatTheWalkSelects) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    const testing::temp_tree branching;
    write_branching_tree(branching, seed);
    std::vector<std::string> folders;
    for (const auto& item : std::filesystem::recursive_directory_iterator(branching.root())) {
      if (item.is_directory() && !item.is_symlink()) folders.push_back(item.path().string());
    }
    std::mt19937 random(seed);
    const bool with_shut_folders = seed % 2 == 0 && !folders.empty();
    if (with_shut_folders) {
      for (int shut = 0; shut < 3; ++shut) ::chmod(folders[random() % folders.size()].c_str(), 0);
    }
    // A link that loops, with a name the filters never select: its type query fails all the same,
    // so the walk raises there, late in a folder that a helper walks ahead.
    const bool with_loop = seed % 3 == 0 && !folders.empty();
    if (with_loop) std::filesystem::create_symlink("loop.txt", std::filesystem::path(folders.back()) / "loop.txt");
    const std::string mismatch = testing::run_unprivileged_saying([&]() -> std::string {
      const walk_record plain = walk_listing_ahead(branching.root().string(), 0);
      for (const auto& [helpers, most_items] : {std::pair{1U, 16U}, {2U, 16U}, {4U, 16U}, {4U, 1U}}) {
        const walk_record ahead = walk_listing_ahead(branching.root().string(), helpers, true, most_items);
        const std::string how = std::to_string(helpers) + " helpers keeping " + std::to_string(most_items) + ": ";
        if (ahead.entries != plain.entries) return how + "other entries";
        if (ahead.ending != plain.ending) return how + "ended \"" + ahead.ending + "\" against \"" + plain.ending + "\"";
        if (ahead.jobs_left != 0) return how + std::to_string(ahead.jobs_left) + " jobs left after the walk";
      }
      // Folders passed over by name are never walked ahead for nothing.
      const selection_rules passing_over{.excluded = {{narrow_to_native("d[1-4]*")}, pattern_case::exact}};
      const walk_record plain_passing = walk_listing_ahead(branching.root().string(), 0, true, 16, passing_over);
      const walk_record ahead_passing = walk_listing_ahead(branching.root().string(), 4, true, 16, passing_over);
      if (ahead_passing.entries != plain_passing.entries || ahead_passing.ending != plain_passing.ending) {
        return "folders passed over: other entries or ending";
      }
      if (ahead_passing.jobs_left != 0) return "folders passed over: " + std::to_string(ahead_passing.jobs_left) + " jobs left";
      if (with_loop && !with_shut_folders && plain.ending.find("loop.txt") == std::string::npos) {
        return "the plain walk did not end at the loop";
      }
      return plain.ending == "end" || with_shut_folders || with_loop ? "" : "the plain walk ended \"" + plain.ending + "\"";
    });
    EXPECT_EQ(mismatch, "") << "seed " << seed << (with_shut_folders ? ", with shut folders" : "")
                            << (with_loop ? ", with a link that loops" : "");
  }
}

// Helpers that are told there is always room run short of descriptors for real under a tight limit:
// each gives its folder back, which the walk then walks itself, and the walk selects what it
// selects alone under the same limit, or fails where it fails alone.
TEST_F(ListingAheadTest, HelpersShortOfDescriptorsGiveTheirFoldersBack) {
  const testing::temp_tree branching;
  write_branching_tree(branching, 5);
  const std::string folder = branching.root().string();
  const std::string mismatch = testing::run_unprivileged_saying([&]() -> std::string {
    const rlim_t open_now = testing::descriptors_open_now();
    for (rlim_t room = 5; room <= 12; ++room) {
      if (!testing::limit_descriptors_to(open_now + room)) return "no limit could be set";
      const walk_record plain = walk_listing_ahead(folder, 0);
      const walk_record ahead = walk_listing_ahead(folder, 4);
      const std::string how = std::to_string(room) + " descriptors of room: ";
      if (ahead.entries != plain.entries) return how + "other entries";
      if (ahead.ending != plain.ending) return how + "ended \"" + ahead.ending + "\" against \"" + plain.ending + "\"";
    }
    return {};
  });
  EXPECT_EQ(mismatch, "");
}

// No helper is started where no job can be given: a chain of single folders, or no descriptors.
TEST_F(ListingAheadTest, StartsNoHelperWhereNoJobCanBeGiven) {
  std::string chain;
  for (int level = 0; level < 30; ++level) chain += "c/";
  tree.write(chain + "a.exe", {});
  EXPECT_EQ(walk_listing_ahead(tree.root().string(), 4).helpers_started, 0U) << "a chain";

  const testing::temp_tree branching;
  write_branching_tree(branching, 3);
  const walk_record refused = walk_listing_ahead(branching.root().string(), 4, false);
  EXPECT_EQ(refused.helpers_started, 0U) << "no descriptors";
  EXPECT_EQ(refused.entries, walk_listing_ahead(branching.root().string(), 0).entries);
#if !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)  // where the listing does not type entries, no subfolder is known
  EXPECT_GT(walk_listing_ahead(branching.root().string(), 4).helpers_started, 0U) << "many subfolders";
#endif
}

#if !defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
// A folder of many more subfolders than jobs: each one the walk takes frees a job for the next, so
// the helpers walk every subfolder but the one the walk entered first, and none is left to the walk
// while the helpers sit idle; a walk told to offer only as it enters a folder itself walks one in
// nine itself. The walk pauses at each entry, so that a helper has taken each job by the time the
// walk reaches its folder; two are allowed a helper that is late all the same.
TEST_F(ListingAheadTest, HelpersWalkOnAheadAsTheWalkTakesTheirSubfolders) {
  constexpr std::size_t subfolders = 40;  // five times the jobs held at a time
  for (std::size_t each = 0; each < subfolders; ++each) tree.write("d" + std::to_string(each) + "/a.exe", {});
  const walk_record ahead = walk_listing_ahead(tree.root().string(), 2, true, 16, {}, std::chrono::milliseconds(1));
  EXPECT_EQ(ahead.ending, "end");
  EXPECT_EQ(ahead.entries.size(), subfolders);
  EXPECT_GE(ahead.subfolders_taken_walked, subfolders - 3);
  const walk_record entering_only =
      walk_listing_ahead(tree.root().string(), 2, true, 16, {}, std::chrono::milliseconds(1), false);
  EXPECT_EQ(entering_only.entries, ahead.entries);
  EXPECT_LE(entering_only.subfolders_taken_walked, subfolders - subfolders / 9);
}

// A walk that is given its helpers halfway through a folder, as the concurrent scan hands a walk
// begun one by one to a thread of its own: the subfolders it has read are offered at once, so the
// next one is walked ahead too, not entered by the walk once it is done with the folder it is in.
TEST_F(ListingAheadTest, AWalkGivenHelpersMidFolderOffersWhatItHasRead) {
  constexpr std::size_t subfolders = 6;
  for (std::size_t each = 0; each < subfolders; ++each) {
    for (int file = 0; file < 4; ++file) tree.write("d" + std::to_string(each) + "/f" + std::to_string(file) + ".exe", {});
  }
  const testing::watchdog guard("a walk given helpers mid-folder");
  listing_ahead lister({.most_helpers = 2, .most_folders_ahead = 8, .names_looked_at_per_folder = 2, .most_items_per_folder = 16},
                       [] { return true; }, [](std::size_t) { return true; });
  recursive_directory_iterator walk(tree.root().string(), {});
  std::size_t files = 0;
  for (; !walk.at_end() && !passes_filters_before_size(walk.entry()); walk.advance()) {
  }
  ASSERT_FALSE(walk.at_end());
  walk.list_ahead_with(&lister, {});
  for (; !walk.at_end(); walk.advance()) {
    if (passes_filters_before_size(walk.entry())) ++files;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the helpers are ahead of it
  }
  EXPECT_EQ(files, 4 * subfolders);
  EXPECT_EQ(lister.subfolders_taken_walked(), subfolders - 1);
  lister.end_helpers(false);
}
#endif

}  // namespace
}  // namespace queldrin
