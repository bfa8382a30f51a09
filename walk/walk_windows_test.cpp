// SPDX-License-Identifier: Apache-2.0
// The Windows walk on real trees, and the conversions in the code pages that matter, each given
// explicitly so the machine's own settings play no part.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <windows.h>  // after gtest.h, which readies it

#include <algorithm>
#include <set>

#include "tests/test_support.h"
#include "walk/code_page_windows.h"

namespace queldrin {
namespace {

// The value of ERROR_NO_UNICODE_TRANSLATION, the system's error for text that has no exact form in
// the target encoding.
constexpr int no_mapping_error = 1113;

// Turns the outcome of a conversion into a number the tests can compare: 0 when it returns
// normally, else the code it raised. Any other exception passes through and fails the test. The
// category is checked because the number means a Windows error in the system category alone.
int conversion_error_code(const std::function<void()>& conversion) {
  try {
    conversion();
  } catch (const path_conversion_error& error) {
    EXPECT_EQ(error.code().category(), std::system_category());
    return error.code().value();
  }
  return 0;
}

// Both directions are checked for a row, so its two strings must be exact inverses. Under 932 a
// letter takes two bytes, and the 5C that ends the first is also the backslash, so a byte-by-byte
// search for separators would split the name there. U+1F600 is two wchar_t units but four bytes in
// UTF-8.
TEST(CodePageTest, ConvertsExactlyInEachCodePage) {
  static const struct {
    unsigned code_page;
    std::wstring native;
    std::string narrow;
  } cases[] = {
      {1252, L"caf\u00e9 \u20ac.exe", "caf\xe9 \x80.exe"},
      {1251, L"\u0416\u0443\u043a.exe", "\xc6\xf3\xea.exe"},
      {932, L"\u30bd\u30d5\u30c8.exe", "\x83\x5c\x83\x74\x83\x67.exe"},  // ソ ends in the byte 5C
      {65001, L"caf\u00e9 \U0001F600.exe", "caf\xc3\xa9 \xf0\x9f\x98\x80.exe"},
      {1252, L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_pages::native_to_narrow_in(c.native, c.code_page), c.narrow) << c.code_page;
    EXPECT_EQ(code_pages::narrow_to_native_in(c.narrow, c.code_page), c.native) << c.code_page;
  }
}

TEST(CodePageTest, ACharacterWithoutAnExactFormFailsWith1113) {
  static const struct {
    unsigned code_page;
    std::wstring native;
  } cases[] = {
      {1252, L"\u0100.exe"},         // Ā, which a best fit would turn into A
      {1252, L"\u221e.exe"},         // ∞, which a best fit would turn into 8
      {1252, L"\uff21.exe"},         // fullwidth A
      {1252, L"\u0416.exe"},         // Cyrillic
      {1251, L"\u00e9.exe"},         // é
      {932, L"\u00e9.exe"},
      {65001, L"a\xd800.exe"},       // an unpaired surrogate
      {1252, L"a\xdc00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conversion_error_code([&] { code_pages::native_to_narrow_in(c.native, c.code_page); }),
              no_mapping_error)
        << c.code_page << " " << c.native.size();
  }
}

// In 932 the byte 82 needs a second byte after it; in UTF-8, C3 needs a continuation byte from 80
// to BF, which "(" (28) is not, and FF never occurs. The tests ask for some failure, not for a
// particular code.
TEST(CodePageTest, InvalidNarrowTextIsNotReplaced) {
  EXPECT_NE(conversion_error_code([] { code_pages::narrow_to_native_in("a\x82", 932); }), 0)
      << "a lone lead byte";
  EXPECT_NE(conversion_error_code([] { code_pages::narrow_to_native_in("\xc3(", 65001); }), 0);
  EXPECT_NE(conversion_error_code([] { code_pages::narrow_to_native_in("\xff", 65001); }), 0);
}

TEST(CodePageTest, PartsOfAPathWithoutANarrowFormAreNamed) {
  std::string text;
  std::vector<char32_t> unmapped;
  // The literal is split after \xd800 because a hex escape takes every hex digit that follows:
  // with the b joined on, it would read as \xd800b.
  const std::wstring path = std::wstring(L"C:\\a\u221e") + L"\xd800" + L"b\U0001F600.exe";
  for_each_narrow_part(path, [&](std::string_view part) { text += std::string(part) + "|"; },
                       [&](char32_t code_point) { unmapped.push_back(code_point); });
  // The result depends on the machine's code page. UTF-8 has a form for everything here but the
  // unpaired surrogate.
  if (code_pages::file_system_code_page() == code_pages::utf8) {
    EXPECT_EQ(unmapped, (std::vector<char32_t>{0xD800}));
  } else {
    // This branch needs a code page without ∞, such as 1252. The three unmapped characters cut the
    // path into "C:\a", "b" and ".exe", and the surrogate pair is reported once, as 0x1F600.
    EXPECT_EQ(text, "C:\\a|b|.exe|");
    EXPECT_EQ(unmapped, (std::vector<char32_t>{0x221E, 0xD800, 0x1F600}));
  }
}

TEST(NotFoundTest, MissingPathsAreNotValidFoldersAndRaiseNothing) {
  const testing::temp_tree tree;
  const std::string file = tree.write("file.exe", {});
  // Windows reports these differently, for instance 2 for a missing last name, 3 for a missing
  // parent and 123 for forbidden characters; is_not_found accepts all three.
  for (const std::string& path : {tree.path("missing"), tree.path("missing/below"), file + "\\below",
                                  std::string(""), std::string("bad<name>|?")}) {
    EXPECT_FALSE(is_valid_folder(narrow_to_native(path))) << path;
  }
  EXPECT_TRUE(is_valid_folder(narrow_to_native(tree.root().string())));
}

std::vector<std::string> walked(const std::string& folder) {
  std::vector<std::string> paths;
  for (recursive_directory_iterator walk(narrow_to_native(folder)); !walk.at_end(); walk.advance()) {
    paths.push_back(native_to_narrow(walk.entry().path));
  }
  // A listing's order depends on the file system, so the paths are sorted before they are
  // compared.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Restores the process's current folder at the end of a test that changes it.
struct current_folder_guard {
  // Read when the guard is constructed, so the guard must be declared before the folder is
  // changed.
  std::filesystem::path saved = std::filesystem::current_path();
  ~current_folder_guard() { std::filesystem::current_path(saved); }
};

TEST(WindowsWalkTest, EntryPathsFollowTheFolderTextAsGiven) {
  const testing::temp_tree tree;
  tree.write("data/a.exe", {});
  tree.write("data/x/b.exe", {});
  const std::string data = tree.path("data");  // a drive designator, then backslashes
  std::string forward = data;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string drive = data.substr(0, 2);
  // Declared after tree, so it is destroyed first and the process has left the tree by then.
  // Windows will not remove a folder that is a process's current one.
  const current_folder_guard guard;
  std::filesystem::current_path(tree.root());

  static const std::string x = "x";
  const struct {
    std::string folder;
    std::string prefix;
  } cases[] = {
      {data, data + "\\"},
      {data + "\\", data + "\\"},
      {forward, forward + "\\"},
      {forward + "/", forward + "/"},
      {"data", "data\\"},
      {drive + "data", drive + "data\\"},  // relative to the current folder of the drive
  };
  // A backslash is added unless the text already ends in a separator: "C:/t/data" yields
  // "C:/t/data\a.exe", but "C:/t/data/" yields "C:/t/data/a.exe". Deeper levels are joined with a
  // backslash.
  for (const auto& c : cases) {
    EXPECT_EQ(walked(c.folder), (std::vector<std::string>{c.prefix + "a.exe", c.prefix + "x",
                                                          c.prefix + "x\\b.exe"}))
        << c.folder;
  }
  // A bare "C:" means the drive's current folder, so no separator may be added: "C:\a.exe" would
  // name a file in the drive's root instead.
  std::filesystem::current_path(tree.path("data"));
  EXPECT_EQ(walked(drive), (std::vector<std::string>{drive + "a.exe", drive + "x", drive + "x\\b.exe"}));
}

// The extension must match in case, a name that is nothing but ".exe" has no extension, and a size
// of exactly max_scan_size is already too large. The folder tools.exe is not selected itself, yet
// it is still walked.
TEST(WindowsWalkTest, SelectsByExactExtensionAndSize) {
  const testing::temp_tree tree;
  for (const char* name : {"setup.exe", "SETUP2.EXE", "setup3.Exe", "pack.tar.exe", ".exe"}) tree.write(name, {});
  tree.write_sparse("just_below.exe", max_scan_size - 1);
  tree.write_sparse("at_limit.exe", max_scan_size);
  tree.folder("tools.exe");
  tree.write("tools.exe/inner.exe", {0x4D});
  std::vector<std::string> selected;
  for (recursive_directory_iterator walk(narrow_to_native(tree.root().string())); !walk.at_end(); walk.advance()) {
    if (is_selected_file(walk.entry())) selected.push_back(native_to_narrow(walk.entry().path));
  }
  std::sort(selected.begin(), selected.end());
  const std::string root = tree.root().string();
  EXPECT_EQ(selected, (std::vector<std::string>{root + "\\just_below.exe", root + "\\pack.tar.exe",
                                                 root + "\\setup.exe", root + "\\tools.exe\\inner.exe"}));
  // The extension ends before a stream's colon, while the colon of a drive designator does not cut
  // the name.
  EXPECT_EQ(path_extension(L"C:\\x\\a.exe:stream:$DATA"), L".exe");
  EXPECT_EQ(path_extension(L"C:a.exe"), L".exe");
}

TEST(WindowsWalkTest, AFileRemovedAfterItsListingRaisesItsSizeQueryWithCode2) {
  const testing::temp_tree tree;
  const std::string file = tree.write("gone.exe", {});
  recursive_directory_iterator walk(narrow_to_native(tree.root().string()));
  ASSERT_FALSE(walk.at_end());
  // The iterator already holds the entry from its listing, so the removal shows up when the size
  // is queried by path. The parent folder remains, hence code 2 and not 3.
  std::filesystem::remove(file);
  try {
    is_selected_file(walk.entry());
    ADD_FAILURE() << "nothing raised";
  } catch (const filesystem_operation_error& error) {
    EXPECT_EQ(error.operation(), "file_size");
    EXPECT_EQ(error.code().value(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(native_to_narrow(error.failed_path()), file);
  }
}

// Every path goes to the system in the form that it takes past the classic limit; the paths the
// walk yields stay the joined text, relative and with ".." as given. Wine takes long paths in any
// form, so this shows that the verbatim forms reach the same files, not that Windows needs them.
TEST(WindowsWalkTest, PathsPastTheClassicLimitAreWalkedAndSelected) {
  const testing::temp_tree tree;
  const std::string name(100, 'n');
  // Three names of 100 and two separators make 302 characters, past the classic limit of 260
  // before the root is added.
  const std::string deep = name + "\\" + name + "\\" + name;
  tree.write(deep + "\\deep.exe", {0x4D, 0x5A});
  const std::string root = tree.root().string();
  ASSERT_GT(root.size() + deep.size(), 300U);

  const current_folder_guard guard;
  std::filesystem::current_path(tree.path(name));
  // Three spellings of the root as seen from the current folder, which lies one level below it.
  // The expected path keeps the spelling given, ".." included.
  for (const std::string& folder : {root, "..\\" + name + "\\..", std::string("..")}) {
    std::vector<std::string> selected;
    for (recursive_directory_iterator walk(narrow_to_native(folder)); !walk.at_end(); walk.advance()) {
      if (is_selected_file(walk.entry())) selected.push_back(native_to_narrow(walk.entry().path));
    }
    EXPECT_EQ(selected, (std::vector<std::string>{folder + "\\" + deep + "\\deep.exe"})) << folder;
  }
  EXPECT_TRUE(is_valid_folder(narrow_to_native(root + "\\" + deep)));
  EXPECT_FALSE(is_valid_folder(narrow_to_native(root + "\\" + deep + "\\deep.exe")));
}

TEST(WindowsWalkTest, AnEmptyFolderEndsAtOnce) {
  const testing::temp_tree tree;
  // The system may still list "." and "..", which read_listing skips, so the iterator is at its
  // end without a call to advance.
  EXPECT_TRUE(recursive_directory_iterator(narrow_to_native(tree.folder("empty"))).at_end());
}

}  // namespace
}  // namespace queldrin
