// SPDX-License-Identifier: Apache-2.0
// The folder check, the walk and the file filter on real temporary trees.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tests/posix_support.h"

namespace queldrin {
namespace {


std::vector<std::string> walked_paths(const std::string& folder) {
  std::vector<std::string> paths;
  for (recursive_directory_iterator walk(folder); !walk.at_end(); walk.advance()) {
    paths.push_back(walk.entry().path);
  }
  return paths;
}

std::vector<std::string> selected_paths(
    const std::string& folder,
    recursive_directory_iterator::yielded entries = recursive_directory_iterator::yielded::every_entry) {
  std::vector<std::string> paths;
  for (recursive_directory_iterator walk(folder, {}, entries); !walk.at_end(); walk.advance()) {
    if (is_selected_file(walk.entry())) paths.push_back(walk.entry().path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

template <typename Action>
std::string raised_operation(Action action, std::error_code* code = nullptr,
                             std::string* path = nullptr) {
  try {
    action();
  } catch (const filesystem_operation_error& error) {
    if (code != nullptr) *code = error.code();
    if (path != nullptr) *path = error.failed_path();
    return error.operation();
  }
  return "nothing raised";
}

TEST(PathExtensionTest, UsesThePlatformsFileName) {
  static const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"dir/a.exe", ".exe"}, {"dir.exe/setup", ""}, {"dir/.exe", ""}, {"dir/", ""}, {"a.b/c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_extension(narrow_to_native(c.path)), narrow_to_native(c.extension)) << c.path;
  }
}

class WalkTest : public ::testing::Test {
 protected:
  testing::temp_tree tree;
};

// Walk order is the order of the places' numbers from the top, a folder before what it holds;
// the keys alone tell it wherever they answer, and places deeper than the numbers kept (with the
// same first numbers) are told apart by their links.
TEST(WalkPlaceTest, OrdersPlacesInWalkOrderByKeyOrByLinks) {
  const std::vector<std::vector<std::uint32_t>> numbers = {
      {},           {0},          {1},          {0, 3},       {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0},      {0, 0, 0, 0, 0, 0, 1},      {0, 0, 0, 0, 0, 0, 0, 5},
      {0, 0, 0, 0, 0, 0, 1, 0},   {0, 0, 0, 0, 0, 1, 0, 0},   {0, 0, 0, 0, 0, 0, 0, 5, 2}};
  // As in the walk, a place is made from its parent's, once: a folder holds another by its links.
  std::map<std::vector<std::uint32_t>, walk_place> made = {{{}, walk_place()}};
  const auto place_of = [&](const std::vector<std::uint32_t>& path, const auto& self) -> walk_place {
    if (const auto found = made.find(path); found != made.end()) return found->second;
    const walk_place parent = self(std::vector<std::uint32_t>(path.begin(), path.end() - 1), self);
    return made.emplace(path, parent.child(path.back())).first->second;
  };
  std::vector<walk_place> places;
  for (const std::vector<std::uint32_t>& path : numbers) places.push_back(place_of(path, place_of));
  for (std::size_t a = 0; a < places.size(); ++a) {
    for (std::size_t b = 0; b < places.size(); ++b) {
      const bool expected = numbers[a] > numbers[b];  // lexicographic: a prefix comes first
      EXPECT_EQ(places[a].comes_after(places[b]), expected) << a << " against " << b;
      const std::optional<bool> by_key = walk_place::comes_after_by_key(places[a].key(), places[b].key());
      if (by_key) {
        EXPECT_EQ(*by_key, expected) << a << " against " << b << " by key";
      }
      const bool both_deep_alike = numbers[a].size() >= walk_place::numbers_kept &&
                                   numbers[b].size() >= walk_place::numbers_kept &&
                                   std::equal(numbers[a].begin(), numbers[a].begin() + walk_place::numbers_kept,
                                              numbers[b].begin());
      EXPECT_EQ(by_key.has_value(), !both_deep_alike) << a << " against " << b;
    }
  }
}

TEST_F(WalkTest, FolderCheckAcceptsOnlyExistingDirectories) {
  tree.folder("dir");
  tree.write("file", {});
  tree.link("to_dir", "dir");
  tree.link("dangling", "nowhere");
  static const struct {
    const char* name;
    bool valid;
  } cases[] = {{"dir", true},       {"to_dir", true},  {"file", false},
               {"dangling", false}, {"missing", false}, {"file/below", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_folder(tree.path(c.name)), c.valid) << c.name;
  }
  EXPECT_FALSE(is_valid_folder(""));
  EXPECT_FALSE(is_valid_folder(tree.path("dir") + std::string(1, '\0') + "x"));
}

TEST_F(WalkTest, FolderCheckRaisesForALinkLoop) {
  const std::string loop = tree.link("loop", "loop");
  std::error_code code;
  std::string path;
  EXPECT_EQ(raised_operation([&] { is_valid_folder(loop); }, &code, &path), "exists");
  EXPECT_EQ(code, std::error_code(ELOOP, std::system_category()));
  EXPECT_EQ(path, loop);
}

TEST_F(WalkTest, WalksDepthFirstPreOrderWithoutFollowingLinkedFolders) {
  tree.write("a.exe", {});
  tree.write(".hidden.exe", {});
  tree.write("sub/b.exe", {});
  tree.write("sub/deeper/c.exe", {});
  tree.folder("sub/empty");
  tree.write("outside/d.exe", {});
  tree.link("linked", "outside");
  const std::string root = tree.root().string();

  const std::vector<std::string> paths = walked_paths(root);
  const std::set<std::string> expected = {
      root + "/a.exe",     root + "/.hidden.exe",     root + "/sub",
      root + "/sub/b.exe", root + "/sub/deeper",      root + "/sub/deeper/c.exe",
      root + "/sub/empty", root + "/outside",         root + "/outside/d.exe",
      root + "/linked"};
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
  EXPECT_EQ(paths.size(), expected.size()) << "an entry came twice";

  // Pre-order: everything below a folder comes right after the folder's own entry.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < paths.size(); ++i) position[paths[i]] = i;
  for (const auto& [folder, count] : {std::pair{root + "/sub", 4UL}, {root + "/sub/deeper", 1UL},
                                      {root + "/outside", 1UL}}) {
    for (std::size_t i = 1; i <= count; ++i) {
      EXPECT_EQ(paths[position[folder] + i].rfind(folder + "/", 0), 0U) << folder;
    }
  }
}

TEST_F(WalkTest, AnEmptyFolderEndsAtOnceAndEmptyFoldersAreNeverSelected) {
  const std::string empty = tree.folder("empty");
  EXPECT_TRUE(recursive_directory_iterator(empty).at_end());
  tree.folder("tree/x.exe/y");
  tree.folder("tree/z");
  EXPECT_EQ(walked_paths(tree.path("tree")).size(), 3U);
  EXPECT_TRUE(selected_paths(tree.path("tree")).empty());
}

TEST_F(WalkTest, EntryPathsKeepTheFolderTextAsGiven) {
  tree.write("data/a.exe", {});
  const std::string data = tree.path("data");
  const std::string relative = std::filesystem::relative(data).string();
  const struct {
    std::string folder_text;
    std::string expected_prefix;
  } cases[] = {
      {data, data + "/"},
      {data + "/", data + "/"},
      {data + "//", data + "//"},
      {tree.root().string() + "/./data", tree.root().string() + "/./data/"},
      {relative, relative + "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walked_paths(c.folder_text), std::vector<std::string>{c.expected_prefix + "a.exe"})
        << c.folder_text;
  }
}

TEST_F(WalkTest, AFolderGivenAsALinkIsWalkedUnderTheLinksPath) {
  tree.write("real/a.exe", {});
  const std::string link = tree.link("via", "real");
  EXPECT_EQ(selected_paths(link), std::vector<std::string>{link + "/a.exe"});
}

TEST_F(WalkTest, SelectsRegularExeFilesBelowTheSizeLimit) {
  tree.write("setup.exe", {});
  tree.write(".hidden.exe", {});
  tree.write("pack.tar.exe", {0x4D});
  tree.write("SETUP.EXE", {});
  tree.write("setup.Exe", {});
  tree.write(".exe", {});
  tree.write("setup.exe.", {});
  tree.write("notes.txt", {});
  tree.write("tools.exe/inner.exe", {});
  tree.write_sparse("just_below.exe", max_scan_size - 1);
  tree.write_sparse("at_limit.exe", max_scan_size);
  tree.write_sparse("large_target", max_scan_size);
  tree.link("run.exe", "pack.tar.exe");
  tree.link("large_link.exe", "large_target");
  tree.link("dangling.exe", "nowhere");
  tree.link("folder_link.exe", "tools.exe");
  testing::make_fifo(tree, "pipe.exe");
  const std::string root = tree.root().string();

  const std::vector<std::string> expected = {
      root + "/.hidden.exe", root + "/just_below.exe", root + "/pack.tar.exe",
      root + "/run.exe",     root + "/setup.exe",      root + "/tools.exe/inner.exe"};
  EXPECT_EQ(selected_paths(root), expected);
  EXPECT_EQ(selected_paths(root, recursive_directory_iterator::yielded::entries_that_may_be_selected), expected);
}

// A walk for a scan reads past the entries the filters pass over by kind and name alone, and only
// those: folders, links (whose type query may fail) and every file name the rules take are yielded,
// a FIFO never, and a long run of names read past ends in one yielded all the same.
TEST_F(WalkTest, AWalkForAScanYieldsEveryEntryThatMayBeSelected) {
  tree.write("notes.txt", {});
  tree.write("SETUP.EXE", {});
  tree.folder("docs.txt");
  tree.link("link.txt", "notes.txt");
  testing::make_fifo(tree, "pipe.txt");
  testing::make_fifo(tree, "pipe.exe");
  const std::uint64_t names_in_many = recursive_directory_iterator::names_read_past_at_once + 44;
  for (std::uint64_t i = 0; i < names_in_many; ++i) tree.write("many/" + std::to_string(i) + ".dat", {});
  const auto walked = [this](const selection_rules& rules) {
    std::vector<std::string> names;
    recursive_directory_iterator walk(tree.root().string(), rules,
                                      recursive_directory_iterator::yielded::entries_that_may_be_selected);
    for (; !walk.at_end(); walk.advance()) names.push_back(walk.entry().path.substr(walk.entry().name_start));
    std::sort(names.begin(), names.end());
    return std::pair{names, walk.names_read()};
  };
  for (const bool ignore_case : {false, true}) {
    selection_rules rules;
    rules.ignore_case = ignore_case;
    auto [names, names_read] = walked(rules);
    EXPECT_EQ(names_read, 6 + 1 + names_in_many) << ignore_case;
    const auto of_the_long_run = std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
      return !name.ends_with(".dat");
    });
    EXPECT_EQ(names.end() - of_the_long_run, 1) << "one name of the long run is yielded";
    names.erase(of_the_long_run, names.end());
    std::vector<std::string> expected = {"docs.txt", "link.txt", "many"};
    if (ignore_case) expected.insert(expected.begin(), "SETUP.EXE");
    EXPECT_EQ(names, expected) << ignore_case;
  }
}

TEST_F(WalkTest, ALinkLoopInsideTheTreeRaisesItsTypeQuery) {
  const std::string loop = tree.link("self.exe", "self.exe");
  recursive_directory_iterator walk(tree.root().string());
  ASSERT_FALSE(walk.at_end());
  std::error_code code;
  std::string path;
  EXPECT_EQ(raised_operation([&] { is_selected_file(walk.entry()); }, &code, &path),
            "directory_entry::status");
  EXPECT_EQ(code.value(), ELOOP);
  EXPECT_EQ(path, loop);
}

TEST_F(WalkTest, AFileRemovedAfterItsListingRaisesItsSizeQuery) {
  const std::string file = tree.write("gone.exe", {});
  recursive_directory_iterator walk(tree.root().string());
  ASSERT_FALSE(walk.at_end());
  std::filesystem::remove(file);
  std::error_code code;
  std::string path;
  EXPECT_EQ(raised_operation([&] { is_selected_file(walk.entry()); }, &code, &path), "file_size");
  EXPECT_EQ(code, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(path, file);
}

// Once every name of a folder has been read, the folder can go: the listing then ends, as a listing
// of a removed folder does, and the walk goes on in the folder above it.
TEST_F(WalkTest, AFolderRemovedAfterItsNamesWereReadEndsItsListing) {
  const std::string gone = tree.folder("gone");
  tree.write("gone/a.exe", {});
  tree.write("gone/b.exe", {});
  recursive_directory_iterator walk(tree.root().string());
  ASSERT_EQ(walk.entry().path, gone);
  walk.advance();  // into the folder: its names are read
  ASSERT_EQ(std::filesystem::path(walk.entry().path).parent_path(), gone);
  std::filesystem::remove_all(gone);
  EXPECT_NO_THROW({
    while (!walk.at_end()) walk.advance();
  });
}

TEST_F(WalkTest, OpeningAFolderThatCannotBeListedRaises) {
  const std::string folder = tree.folder("locked");
  ::chmod(folder.c_str(), 0);
  const int status = testing::run_unprivileged([&folder] {
    try {
      recursive_directory_iterator walk(folder);
    } catch (const filesystem_operation_error& error) {
      const bool as_expected =
          error.operation() == "recursive_directory_iterator::recursive_directory_iterator" &&
          error.code().value() == EACCES && error.failed_path() == folder;
      return as_expected ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(status, 0);
}

// In a child without root's rights: walks root, whose first entry must be first_entry, and advances
// up to the given number of times. 0 when an advance raised "operator++" with EACCES, naming the
// folder that refused, and left the walk at its end; any other number says what went wrong.
int advancing_is_refused(const std::string& root, const std::string& first_entry, int advances,
                         const std::vector<std::string>& refusing_folders) {
  return testing::run_unprivileged([&] {
    recursive_directory_iterator walk(root);
    if (walk.at_end() || walk.entry().path != first_entry) return 1;  // its own entry is yielded
    try {
      for (int i = 0; i < advances; ++i) walk.advance();
    } catch (const filesystem_operation_error& error) {
      const bool as_expected = error.operation() == "recursive_directory_iterator::operator++" &&
                               error.code().value() == EACCES &&
                               std::find(refusing_folders.begin(), refusing_folders.end(),
                                         error.failed_path()) != refusing_folders.end();
      return as_expected && walk.at_end() ? 0 : 3;
    }
    return 2;
  });
}

TEST_F(WalkTest, ASubfolderThatRefusesAccessEndsTheWalkWithARaisedAdvance) {
  const std::string locked = tree.folder("locked");
  tree.write("locked/hidden.exe", {});
  ::chmod(locked.c_str(), 0);
  EXPECT_EQ(advancing_is_refused(tree.root().string(), locked, 1, {locked}), 0);
}

// A folder that can be listed but not searched: its names can be read, but nothing below it can
// be typed or entered. Whether the listing types its entries or not, the walk must not pass
// over what it cannot see: the run fails instead of counting too few files. The first advance
// enters the folder and reads "sub", whose type cannot be known; where the listing typed it as a
// folder, the second tries to enter it, and the failure names "sub"; where it did not, the listing
// of the folder itself fails at "sub", and names the folder.
TEST_F(WalkTest, AFolderThatCanBeListedButNotSearchedRaisesTheAdvance) {
  const std::string unsearchable = tree.folder("unsearchable");
  tree.write("unsearchable/sub/inner.exe", {});
  ::chmod(unsearchable.c_str(), 0444);
  EXPECT_EQ(advancing_is_refused(tree.root().string(), unsearchable, 2, {unsearchable, unsearchable + "/sub"}), 0);
}

}  // namespace
}  // namespace queldrin
