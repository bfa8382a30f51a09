// SPDX-License-Identifier: Apache-2.0
// Whole runs of the console dialogue, driven in-process over string streams and real trees, and
// the text forms in which it writes paths and messages.
#include "app/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "app/interrupt.h"

#include "app/text_forms.h"
#include "tests/test_support.h"

#if defined(_WIN32)
#include <windows.h>  // after gtest.h, which readies it
#else
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "tests/posix_support.h"
#endif
#include "walk/walk.h"

namespace queldrin {
namespace {

using testing::bytes;
using testing::repeated;

constexpr const char* banner = "QUELDRIN SCANNER:\n";
constexpr const char* prompt = "ENTER THE FOLDER TO SCAN: ";
constexpr const char* header = "NUMBER OF FILES BEING SCANNED:\n";

const bytes bad_content{0x4D, 0x5A};                 // scores 17
const bytes good_content = repeated(0xAA, 50001);    // scores 200004

// A string buffer that keeps what had been written at each flush.
class flush_recorder : public std::stringbuf {
 public:
  std::vector<std::string> flushed;
  bool is_fully_flushed() const { return flushed.empty() ? str().empty() : flushed.back() == str(); }

 protected:
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

// An error buffer that notes any write made while standard output held unflushed text.
class error_recorder : public std::stringbuf {
 public:
  explicit error_recorder(const flush_recorder& out) : out_(out) {}
  bool written_before_output_flushed = false;

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (!out_.is_fully_flushed()) written_before_output_flushed = true;
    return std::stringbuf::xsputn(text, count);
  }

 private:
  const flush_recorder& out_;
};

struct dialogue_run {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> out_flushes;
  std::vector<std::string> out_at_each_clear;
  bool cleared_with_output_unflushed = false;
  bool err_written_before_output_flushed = false;
  std::string unread_input;
};

// The last lines an interrupt would have written, as the run handed them over (take_interrupts).
std::function<void(const interrupt_signal&)> interrupt_last_lines;
std::atomic<bool> interrupts_taken{false};

bool take_interrupts_for_test(std::function<void(const interrupt_signal&)> last_lines) noexcept {
  interrupt_last_lines = std::move(last_lines);
  interrupts_taken = true;
  return true;
}

dialogue_run run_dialogue(const std::vector<std::string>& arguments, const std::string& input,
                          bool flush_after_marker = false, unsigned workers = 0,
                          std::size_t files_ahead = scan_policy{}.files_ahead,
                          bool (*take_interrupts)(std::function<void(const interrupt_signal&)>) noexcept = nullptr) {
  std::istringstream in(input);
  flush_recorder out_buffer;
  error_recorder err_buffer(out_buffer);
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  dialogue_run run;
  const auto clear = [&] {
    run.out_at_each_clear.push_back(out_buffer.str());
    if (!out_buffer.is_fully_flushed()) run.cleared_with_output_unflushed = true;
  };
  // Every wait of the scan ends only when it is woken, so a lost wake-up hangs the case.
  const scan_policy policy{.processors = workers + 1, .most_workers = workers, .files_ahead = files_ahead};
  const console_streams io{in, out, err, clear, true, flush_after_marker, policy, {}, take_interrupts};
  const testing::watchdog guard("a dialogue run over " + (arguments.empty() ? std::string("no folder") : arguments[0]) +
                                " with " + std::to_string(workers) + " workers");
  std::vector<const char*> argv{"queldrin-scanner"};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  run.status = run_scanner(static_cast<int>(arguments.size() + 1), argv.data(), io);
  run.out = out_buffer.str();
  run.err = err_buffer.str();
  run.out_flushes = out_buffer.flushed;
  run.err_written_before_output_flushed = err_buffer.written_before_output_flushed;
  in.clear();
  run.unread_input.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// The paths of a folder's files in the order the walk yields them.
std::vector<std::string> walk_order(const std::string& folder) {
  std::vector<std::string> paths;
  for (recursive_directory_iterator walk(narrow_to_native(folder)); !walk.at_end(); walk.advance()) {
    paths.push_back(native_to_narrow(walk.entry().path));
  }
  return paths;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DialogueTest : public ::testing::Test {
 protected:
  testing::temp_tree tree;
  std::string root() const { return tree.root().string(); }
};

// A tree of random shape and contents, the same for the same seed: folders a few levels deep and
// .exe files on both sides of every verdict threshold, among other files.
void write_random_tree(const testing::temp_tree& tree, std::uint32_t seed, int file_count) {
  std::mt19937 random(seed);
  static constexpr std::size_t sizes[] = {0, 2, 12500, 12501, 30000, 50000, 50001, 70000};
  static constexpr const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < file_count; ++i) {
    std::string relative;
    for (auto depth = random() % 4; depth > 0; --depth) relative += std::string(names[random() % 4]) + "/";
    relative += 'f' + std::to_string(i) + (random() % 5 == 0 ? ".txt" : ".exe");
    const std::size_t size = sizes[random() % std::size(sizes)];
    tree.write(relative, random() % 2 == 0 ? testing::random_bytes(size, random()) : repeated(0xAA, size));
  }
}

// How runs with workers are made: the workers, and the files ahead of the one given out (a few,
// so that the window is full at once and the main thread runs the oldest itself, or the usual).
struct read_ahead_setting {
  unsigned threads;
  std::size_t files_ahead;
};
constexpr read_ahead_setting read_ahead_settings[] = {{1, 256}, {2, 256}, {4, 256}, {4, 2}, {14, 7}};

// What differs between a run read ahead and the same run one by one, in words; empty when nothing.
std::string difference(const dialogue_run& ahead, const dialogue_run& one_by_one, const read_ahead_setting& setting) {
  const std::string how = std::to_string(setting.threads) + " workers, " + std::to_string(setting.files_ahead) +
                          " files ahead: ";
  if (ahead.status != one_by_one.status) {
    return how + "status " + std::to_string(ahead.status) + " against " + std::to_string(one_by_one.status);
  }
  if (ahead.out != one_by_one.out) return how + "standard output differs";
  if (ahead.err != one_by_one.err) return how + "standard error \"" + ahead.err + "\" against \"" + one_by_one.err + "\"";
  if (ahead.unread_input != one_by_one.unread_input) return how + "the input left differs";
  return {};
}

// The whole run with files read ahead on a few threads and one by one: the same in every byte.
void expect_read_ahead_matches_one_by_one(const std::string& folder, const std::string& what) {
  const dialogue_run one_by_one = run_dialogue({folder}, "C\n");
  for (const read_ahead_setting& setting : read_ahead_settings) {
    const dialogue_run ahead = run_dialogue({folder}, "C\n", false, setting.threads, setting.files_ahead);
    EXPECT_EQ(difference(ahead, one_by_one, setting), "") << what;
    EXPECT_EQ(ahead.out_at_each_clear, one_by_one.out_at_each_clear) << what;
  }
}

TEST_F(DialogueTest, ReadingAheadOnThreadsWritesWhatReadingOneByOneWrites) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const testing::temp_tree random_tree;
    write_random_tree(random_tree, seed, 150);
    expect_read_ahead_matches_one_by_one(random_tree.root().string(), "seed " + std::to_string(seed));
  }
}

// An interrupt taken on a thread of its own while a JSON run with readers goes on: its totals are
// the last line, they count exactly the records before them, and nothing is written after them.
// Where the interrupt comes only after the run's own end it writes nothing; the run is tried until
// it lands inside one.
TEST_F(DialogueTest, AnInterruptEndsAJsonRunBetweenTwoFilesWithItsTotals) {
  for (int i = 0; i < 400; ++i) tree.write('f' + std::to_string(i) + ".exe", bad_content);
  int interrupted_runs = 0;
  for (int attempt = 0; attempt < 20 && interrupted_runs == 0; ++attempt) {
    interrupts_taken = false;
    std::thread interrupter([] {
      while (!interrupts_taken) std::this_thread::yield();
      interrupt_last_lines({"SIGINT", 130});
    });
    const dialogue_run run = run_dialogue({"--format=json", root()}, "", false, 2, 256, take_interrupts_for_test);
    interrupter.join();
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    const std::size_t last_line = run.out.rfind('\n', run.out.size() - 2) + 1;
    const std::string totals = run.out.substr(last_line);
    const auto records = std::count(run.out.begin(), run.out.end(), '\n') - 1;
    EXPECT_TRUE(totals.starts_with("{\"files_scanned\": " + std::to_string(records) + ",")) << totals;
    if (run.status == 0) {
      EXPECT_EQ(records, 400) << "not interrupted, so complete";
      continue;
    }
    ++interrupted_runs;
    EXPECT_EQ(run.status, 130);
    EXPECT_NE(totals.find("\"status\": 130, \"interrupted\": \"SIGINT\", "), std::string::npos) << totals;
  }
  EXPECT_EQ(interrupted_runs, 1) << "no interrupt came inside a run";
}

TEST(QuotedFormTest, EscapesQuotesBackslashesAndControlBytes) {
  static const struct {
    std::string text;
    std::string quoted;
    std::string shown;
  } cases[] = {
      {R"(C:\Tools\app.exe)", R"("C:\\Tools\\app.exe")", R"(C:\Tools\app.exe)"},
      {R"(say "hi".exe)", R"("say \"hi\".exe")", R"(say "hi".exe)"},
      {"", R"("")", ""},
      {"a\nBAD FILE.\n.exe", R"("a\012BAD FILE.\012.exe")", R"(a\012BAD FILE.\012.exe)"},
      {"\033[2Jx\x7f", R"("\033[2Jx\177")", R"(\033[2Jx\177)"},
      {"caf\xc3\xa9 : .exe", "\"caf\xc3\xa9 : .exe\"", "caf\xc3\xa9 : .exe"},
  };
  for (const auto& c : cases) {
    for (const narrow_form_encoding& encoding : {utf8_form, single_byte_form}) {
      EXPECT_EQ(quoted_form(c.text, encoding), c.quoted) << c.text;
      EXPECT_EQ(shown_form(c.text, encoding), c.shown) << c.text;
    }
  }
  EXPECT_EQ(quoted_form(R"(C:\Tools\app.exe)").size(), 20U);
}

// In UTF-8, what a terminal takes as a command or what reorders the text is escaped byte by byte;
// every other well-formed character stays as it is. An ANSI code page keeps every byte above 0x7F.
TEST(QuotedFormTest, InUtf8NoNameCanDriveTheTerminalOrReorderItself) {
  static const struct {
    std::string text;
    std::string utf8_shown;
  } cases[] = {
      {"a\xc2\x9b" "31mRED\xc2\x9b" "2Jz.exe", R"(a\302\23331mRED\302\2332Jz.exe)"},  // U+009B, CSI
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\302\\200\\302\\237\xc2\xa0"},  // C1 ends at U+009F
      {"report_\xe2\x80\xaegpj.exe", R"(report_\342\200\256gpj.exe)"},  // U+202E, right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9", R"(\342\200\252\342\200\255\342\201\246\342\201\251)"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},  // beside them
      {"lone \x9b and \xff", R"(lone \233 and \377)"},
      {"cut \xe2\x80", R"(cut \342\200)"},
      {"overlong \xc0\xaf \xe0\x80\xaf", R"(overlong \300\257 \340\200\257)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \355\240\200)"},
      {"beyond \xf4\x90\x80\x80", R"(beyond \364\220\200\200)"},
      {"\xe8\xa1\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf", "\xe8\xa1\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_form(c.text, utf8_form), c.utf8_shown) << c.text;
    EXPECT_EQ(quoted_form(c.text, utf8_form), '"' + c.utf8_shown + '"') << c.text;
    EXPECT_EQ(shown_form(c.text, single_byte_form), c.text) << c.text;
  }
}

// In a double-byte code page a character whose second byte is that of a backslash stays one
// character; a real backslash or quote beside it is still escaped, and a lead byte without its
// second byte is written as an escape, so it cannot join the next backslash or the closing quote.
TEST(QuotedFormTest, InADoubleByteCodePageATwoByteCharacterIsNeverEscaped) {
  narrow_form_encoding shift_jis{false, {}};  // code page 932
  for (unsigned byte = 0x81; byte <= 0x9F; ++byte) shift_jis.lead_bytes.set(byte);
  for (unsigned byte = 0xE0; byte <= 0xFC; ++byte) shift_jis.lead_bytes.set(byte);
  static const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"\x95\x5c.exe", "\"\x95\x5c.exe\""},                         // 表.exe
      {"\x83\x5c\x94\x5c", "\"\x83\x5c\x94\x5c\""},                   // ソ能
      {"a\\\x95\x5c\\b\"", "\"a\\\\\x95\x5c\\\\b\\\"\""},          // real ones beside
      {"end\x95", R"("end\225")"},                                  // a lone lead byte at the end
      {"\x95\"", R"("\225\"")"},                                    // no second byte below 0x40
      {"\x95\n", R"("\225\012")"},
      {"\xa0\xdf\x80", "\"\xa0\xdf\x80\""},                          // single-byte characters
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text, shift_jis), c.quoted) << c.text;
  EXPECT_EQ(quoted_form("\x95\x5c.exe", single_byte_form), "\"\x95\\\\.exe\"") << "0x5C is a backslash there";
}

TEST(OneLineTest, SystemMessagesLoseTheirLineEndsAndInnerBreaks) {
  static const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"\xe3\x82\xa2\xe3\x80\x82\r\n", "\xe3\x82\xa2\xe3\x80\x82"},  // ends in a Japanese full stop
      {"first\r\nsecond\nthird\rfourth\n\n", "first second third fourth"},
      {"", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.message), c.line) << c.message;
}

// What the C runtime leaves after a write to a full disk.
void set_disk_full_error() {
  errno = ENOSPC;
#if defined(_WIN32)
  _doserrno = ERROR_DISK_FULL;
#endif
}

std::string disk_full_message() {
#if defined(_WIN32)
  return one_line(std::error_code(ERROR_DISK_FULL, std::system_category()).message());
#else
  return std::error_code(ENOSPC, std::generic_category()).message();
#endif
}

// An output buffer that takes a given number of bytes and fails every write after them, as a
// full disk does, errno set as the system sets it. It keeps no buffer of its own, so every write
// reaches it at once.
class full_device_buffer : public std::streambuf {
 public:
  explicit full_device_buffer(std::size_t room) : room_(room) {}
  const std::string& written() const { return written_; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::streamsize taken = 0;
    for (; taken < count && room_ > 0; ++taken, --room_) written_.push_back(text[taken]);
    if (taken < count) set_disk_full_error();
    return taken;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    return xsputn(&character, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::size_t room_;
  std::string written_;
};

// A failed write to standard output ends the run at once with status 2 and one line, wherever it
// happens: at the prompt, at a marker, at a bad-file report or at the summary.
TEST_F(DialogueTest, AFailedWriteToStandardOutputEndsTheRunWithStatus2) {
  for (int i = 0; i < 30; ++i) tree.write('f' + std::to_string(i) + ".exe", i % 3 ? good_content : bad_content);
  const dialogue_run complete = run_dialogue({}, root() + "\nC\n");
  ASSERT_EQ(complete.status, 0);
  for (std::size_t room = 0; room < complete.out.size(); room += 7) {
    std::istringstream in(root() + "\nC\n");
    full_device_buffer out_buffer(room);
    std::ostringstream err;
    std::ostream out(&out_buffer);
    const console_streams io{in, out, err, [] {}, true, false};
    const char* argv[] = {"queldrin-scanner", nullptr};
    EXPECT_EQ(run_scanner(1, argv, io), 2) << room;
    EXPECT_EQ(err.str(), "standard output: " + disk_full_message() + "\n") << room;
    EXPECT_EQ(out_buffer.written(), complete.out.substr(0, room));
    in.clear();
    const std::string unread(std::istreambuf_iterator<char>(in), {});
    const bool prompt_written = room >= std::string(banner).size() + std::string(prompt).size();
    EXPECT_EQ(unread, prompt_written ? "C\n" : root() + "\nC\n") << "no closing wait after " << room << " bytes";
  }
}

// --help and --version answer as the one argument only, with no banner and no wait; a folder of
// that name is scanned by another text for it.
TEST_F(DialogueTest, HelpAndVersionAnswerAsTheOneArgument) {
  const dialogue_run version = run_dialogue({"--version"}, "C\n");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("queldrin-scanner ")) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n"));
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);

  const dialogue_run help = run_dialogue({"--help"}, "C\n");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: queldrin-scanner [OPTION...] [FOLDER]\n")) << help.out;
  for (const char* option : {"--no-wait", "--keep-going", "--one-file-system", "--exclude=PATTERN", "--ignore-case",
                             "--fail-on-bad", "--format=json"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.unread_input, "C\n");
  for (const dialogue_run& answer : {version, help}) {
    EXPECT_EQ(answer.err, "");
    EXPECT_EQ(answer.out.find(banner), std::string::npos);
    EXPECT_EQ(answer.out_flushes.back(), answer.out);
  }

  const dialogue_run prompted = run_dialogue({"two", "words"}, "nowhere\n");
  EXPECT_TRUE(prompted.out.starts_with(std::string(banner) + prompt));

  const dialogue_run named_folder = run_dialogue({"./--help"}, "C\n");
  EXPECT_EQ(named_folder.err, "\"./--help\" IS NOT A VALID DIRECTORY.\n");
}

TEST_F(DialogueTest, OneArgumentIsTheFolderAnyOtherCountPrompts) {
  const std::string folder = tree.folder("empty");
  const std::string other = tree.folder("other");
  const std::string nothing_found = std::string(header) + testing::expected_summary(0, 0);

  const dialogue_run by_argument = run_dialogue({folder}, "C\n");
  EXPECT_EQ(by_argument.out, banner + nothing_found);
  EXPECT_EQ(by_argument.status, 0);

  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{other, other}}) {
    const dialogue_run prompted = run_dialogue(arguments, folder + "\nC\n");
    EXPECT_EQ(prompted.out, banner + (prompt + nothing_found)) << arguments.size();
    EXPECT_EQ(prompted.status, 0);
    EXPECT_EQ(prompted.unread_input, "\n");
  }
}

TEST_F(DialogueTest, TheFolderTextIsTakenExactlyAsGiven) {
  static const struct {
    std::vector<std::string> arguments;
    std::string input;
    std::string shown_folder;
  } cases[] = {
      {{}, "  spaced folder  \n", R"("  spaced folder  ")"},
      {{}, "", R"("")"},
      {{""}, "C\n", R"("")"},
      {{}, "no line end", R"("no line end")"},
      {{}, "tab\there\r\n", R"("tab\011here\015")"},
  };
  for (const auto& c : cases) {
    const dialogue_run run = run_dialogue(c.arguments, c.input);
    EXPECT_EQ(run.status, 1) << c.input;
    EXPECT_EQ(run.err, c.shown_folder + " IS NOT A VALID DIRECTORY.\n") << c.input;
    EXPECT_FALSE(run.err_written_before_output_flushed) << c.input;
    EXPECT_EQ(run.out.find(header), std::string::npos) << c.input;
  }
}

TEST_F(DialogueTest, AFileAsTheFolderIsNotAValidDirectory) {
  const std::string file = tree.write("a.exe", {});
  const dialogue_run run = run_dialogue({file}, "C\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, banner);
  EXPECT_EQ(run.err, quoted_form(file) + " IS NOT A VALID DIRECTORY.\n");
  EXPECT_EQ(run.unread_input, "C\n") << "no closing wait";
}

TEST_F(DialogueTest, ALastLineWithoutLineEndIsScannedAndTheWaitEndsAtOnce) {
  const std::string folder = tree.folder("empty");
  const dialogue_run run = run_dialogue({}, folder);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, banner + (prompt + (header + testing::expected_summary(0, 0))));
}

TEST_F(DialogueTest, ThreeFilesWithTheSecondBad) {
  for (const char* name : {"one.exe", "two.exe", "three.exe"}) tree.write(name, {});
  const std::vector<std::string> order = walk_order(root());
  ASSERT_EQ(order.size(), 3U);
  tree.write(std::filesystem::path(order[0]).filename().string(), good_content);
  tree.write(std::filesystem::path(order[1]).filename().string(), bad_content);
  tree.write(std::filesystem::path(order[2]).filename().string(), good_content);

  const dialogue_run run = run_dialogue({root()}, "C\n");
  EXPECT_EQ(run.out, banner + (header + ("<1><2>" + quoted_form(order[1]) + "\nBAD FILE.\n<3>" +
                                         testing::expected_summary(3, 1))));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DialogueTest, TheConsoleIsClearedAfterEvery51BadFileReports) {
  static const struct {
    int bad_files;
    std::size_t clears;
  } cases[] = {{50, 0}, {51, 1}, {101, 1}, {102, 2}};
  for (const auto& c : cases) {
    const testing::temp_tree files;
    for (int i = 0; i < c.bad_files; ++i) files.write("bad" + std::to_string(i) + ".exe", bad_content);
    const dialogue_run run = run_dialogue({files.root().string()}, "C\n");
    EXPECT_EQ(run.out_at_each_clear.size(), c.clears) << c.bad_files;
    for (std::size_t clear = 0; clear < run.out_at_each_clear.size(); ++clear) {
      const std::string& before = run.out_at_each_clear[clear];
      EXPECT_EQ(occurrences(before, "BAD FILE.\n"), 51 * (clear + 1)) << c.bad_files;
      EXPECT_TRUE(before.ends_with("BAD FILE.\n")) << "cleared right after the report";
    }
    EXPECT_FALSE(run.cleared_with_output_unflushed) << c.bad_files;
    EXPECT_TRUE(run.out.ends_with(testing::expected_summary(c.bad_files, c.bad_files))) << c.bad_files;
  }
}

TEST_F(DialogueTest, OutputIsFlushedBeforeEachReadAndOnlyWhereAsked) {
  for (int i = 0; i < 3; ++i) tree.write("f" + std::to_string(i) + ".exe", good_content);
  const std::string prompted = banner + std::string(prompt);
  const std::string scanned = prompted + header + "<1><2><3>";
  const std::string everything = scanned + testing::expected_summary(3, 0);

  const dialogue_run redirected = run_dialogue({}, root() + "\nC\n", false);
  EXPECT_EQ(redirected.out_flushes, (std::vector<std::string>{prompted, everything}));

  const dialogue_run on_terminal = run_dialogue({}, root() + "\nC\n", true);
  EXPECT_EQ(on_terminal.out_flushes,
            (std::vector<std::string>{prompted, prompted + header + "<1>",
                                      prompted + header + "<1><2>", scanned, everything}));
}

TEST_F(DialogueTest, TheClosingWaitTakesOneWordOrTheEndOfInput) {
  const std::string folder = tree.folder("empty");
  static const struct {
    std::string after_folder;
    std::string unread;
  } cases[] = {
      {"\n\n   \n\tC\nnext", "\nnext"},
      {"anything at all", " at all"},
      {"\n\n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const dialogue_run run = run_dialogue({}, folder + "\n" + c.after_folder);
    EXPECT_EQ(run.status, 0) << c.after_folder;
    EXPECT_EQ(run.unread_input, c.unread) << c.after_folder;
  }
}

#if defined(_WIN32)
TEST_F(DialogueTest, AFileHeldWithoutSharingCannotBeOpened) {
  for (int i = 0; i < 3; ++i) tree.write("f" + std::to_string(i) + ".exe", good_content);
  const std::vector<std::string> order = walk_order(root());
  const native_path held = narrow_to_native(order[1]);
  const HANDLE handle = ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const dialogue_run run = run_dialogue({root()}, "C\n");
  ::CloseHandle(handle);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, banner + (header + std::string("<1>")));
  EXPECT_EQ(run.err, "Cannot open " + order[1] + "\n");
}
#else
TEST_F(DialogueTest, AFileThatCannotBeReadEndsTheRunAfterTheMarkersSoFar) {
  tree.link("mem.exe", "/proc/self/mem");
  const std::string file = tree.path("mem.exe");
  const dialogue_run run = run_dialogue({root()}, "C\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, banner + std::string(header));
  EXPECT_EQ(run.err, "Cannot read " + file + "\n");
  EXPECT_FALSE(run.err_written_before_output_flushed);
  EXPECT_EQ(run.unread_input, "C\n");
}

TEST_F(DialogueTest, AFileThatCannotBeOpenedEndsTheRunAfterTheMarkersSoFar) {
  for (int i = 0; i < 4; ++i) tree.write("f" + std::to_string(i) + ".exe", good_content);
  const std::vector<std::string> order = walk_order(root());
  const std::string locked = order[2];
  ::chmod(locked.c_str(), 0);
  const int status = testing::run_unprivileged([&] {
    const dialogue_run run = run_dialogue({root()}, "C\n");
    const bool as_expected = run.status == 1 && run.out == banner + (header + std::string("<1><2>")) &&
                             run.err == "Cannot open " + locked + "\n" && run.unread_input == "C\n";
    return as_expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DialogueTest, ControlBytesInANameCannotForgeAReport) {
  tree.write("evil\nBAD FILE.\n\033[2J.exe", good_content);
  tree.write("tiny\n.exe", bad_content);
  const dialogue_run run = run_dialogue({root()}, "C\n");
  EXPECT_EQ(occurrences(run.out, "BAD FILE.\n"), 1U);
  EXPECT_NE(run.out.find(quoted_form(root() + "/tiny\n.exe")), std::string::npos);
  EXPECT_NE(run.out.find("tiny\\012.exe\"\nBAD FILE.\n"), std::string::npos);
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
}

TEST_F(DialogueTest, ARaisedErrorEndsTheRunWithOneLineAndStatus2) {
  const std::string loop = tree.link("loop.exe", "loop.exe");
  const dialogue_run run = run_dialogue({root()}, "C\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, banner + std::string(header));
  EXPECT_EQ(run.err, "directory_entry::status " + quoted_form(loop) +
                         ": Too many levels of symbolic links\n");
  EXPECT_FALSE(run.err_written_before_output_flushed);
  EXPECT_EQ(run.unread_input, "C\n");
}

// Random trees that end in each kind of failure, placed at a random point of the walk: a file
// that cannot be read, one that cannot be opened, an entry whose type query fails, a folder
// that cannot be listed, and a file whose size query fails (its folder can be listed, not searched). Permissions hold only without root's rights, so the runs are made there.
TEST_F(DialogueTest, ReadingAheadEndsWhereReadingOneByOneEnds) {
  const std::function<void(const testing::temp_tree&)> failures[] = {
      [](const testing::temp_tree& at) { at.link("b/mem.exe", "/proc/self/mem"); },
      [](const testing::temp_tree& at) { ::chmod(at.write("c/locked.exe", bad_content).c_str(), 0); },
      [](const testing::temp_tree& at) { at.link("a/loop.exe", "loop.exe"); },
      [](const testing::temp_tree& at) { ::chmod(at.folder("d/shut").c_str(), 0); },
      [](const testing::temp_tree& at) {
        at.write("b/unsearchable/x.exe", bad_content);
        ::chmod(at.path("b/unsearchable").c_str(), 0444);
      },
  };
  static constexpr const char* failure_names[] = {"a file that cannot be read", "a file that cannot be opened",
                                                  "a link loop", "a folder that cannot be listed",
                                                  "a folder that can be listed but not searched"};
  static_assert(std::size(failure_names) == std::size(failures));
  for (std::size_t kind = 0; kind < std::size(failures); ++kind) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const testing::temp_tree random_tree;
      write_random_tree(random_tree, seed * 10 + static_cast<std::uint32_t>(kind), 120);
      failures[kind](random_tree);
      const std::string mismatch = testing::run_unprivileged_saying([&]() -> std::string {
        const std::string folder = random_tree.root().string();
        const dialogue_run one_by_one = run_dialogue({folder}, "C\n");
        if (one_by_one.status == 0) return "one by one, the failure was not met";
        for (const read_ahead_setting& setting : read_ahead_settings) {
          const dialogue_run ahead = run_dialogue({folder}, "C\n", false, setting.threads, setting.files_ahead);
          if (std::string differs = difference(ahead, one_by_one, setting); !differs.empty()) return differs;
        }
        return {};
      });
      EXPECT_EQ(mismatch, "") << failure_names[kind] << ", seed " << seed;
    }
  }
}

// Large sibling folders, whose later siblings the walk's helpers walk ahead: the same output as
// reading one by one, also where one of those siblings cannot be listed, or can be listed and not
// searched (checked without root's rights).
TEST_F(DialogueTest, WalkingFoldersAheadWritesWhatReadingOneByOneWrites) {
  for (int shut_kind = 0; shut_kind < 3; ++shut_kind) {
    const testing::temp_tree large;
    for (int folder = 0; folder < 5; ++folder) {
      const std::string name = "p" + std::to_string(folder) + "/";
      for (int entry = 0; entry < 300; ++entry) {
        const bool is_exe = entry % 20 == 0;
        large.write(name + "e" + std::to_string(entry) + (is_exe ? ".exe" : ".dat"),
                    is_exe ? testing::random_bytes(entry * 100, entry) : testing::bytes{});
      }
      for (int sub = 0; sub < 3; ++sub) large.write(name + "s" + std::to_string(sub) + "/x.exe", bad_content);
    }
    if (shut_kind == 1) ::chmod(large.path("p3").c_str(), 0);
    if (shut_kind == 2) ::chmod(large.path("p3").c_str(), 0444);
    const std::string mismatch = testing::run_unprivileged_saying([&]() -> std::string {
      const std::string folder = large.root().string();
      const dialogue_run one_by_one = run_dialogue({folder}, "C\n");
      if ((one_by_one.status == 0) != (shut_kind == 0)) return "one by one ended with " + std::to_string(one_by_one.status);
      for (const read_ahead_setting& setting : read_ahead_settings) {
        const dialogue_run ahead = run_dialogue({folder}, "C\n", false, setting.threads, setting.files_ahead);
        if (std::string differs = difference(ahead, one_by_one, setting); !differs.empty()) return differs;
      }
      return {};
    });
    static constexpr const char* shut_names[] = {"nothing shut", "a large folder that cannot be listed",
                                                 "a large folder that can be listed but not searched"};
    EXPECT_EQ(mismatch, "") << shut_names[shut_kind];
  }
}

// Every entry is queried and opened relative to its folder, so a path longer than the system's
// limit is scanned like any other.
TEST_F(DialogueTest, APathLongerThanThePathLimitIsScanned) {
  const std::string name(200, 'n');
  std::string deep = root();
  int folder = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<int> chain{folder};
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    folder = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
    chain.push_back(folder);
    deep += "/" + name;
  }
  const int file = ::openat(folder, "deep.exe", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, bad_content.data(), bad_content.size()), 2);
  ::close(file);

  for (const unsigned threads : {0U, 3U}) {
    const dialogue_run run = run_dialogue({root()}, "C\n", false, threads);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, banner + (header + ("<1>" + quoted_form(deep + "/deep.exe") + "\nBAD FILE.\n")) +
                           testing::expected_summary(1, 1));
  }
  // The folders are removed from the bottom, each by its name in its parent, as no path reaches them.
  ::unlinkat(chain.back(), "deep.exe", 0);
  for (std::size_t level = chain.size() - 1; level > 0; --level) {
    ::close(chain[level]);
    ::unlinkat(chain[level - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(chain.front());
}

#endif  // POSIX: /proc, permissions, control bytes in names, link loops

#if !defined(_WIN32)
// The options change only what they say: no closing wait, status 3 for bad files found, the
// extension in any case, names passed over, and the JSON objects in place of the dialogue.
TEST_F(DialogueTest, EachOptionChangesOnlyWhatItSays) {
  tree.write("a.exe", bad_content);
  tree.write("SETUP.EXE", bad_content);
  tree.write("Setup.Exe", good_content);
  tree.write("cache/c.exe", bad_content);
  tree.write("keep/tmp-1.exe", bad_content);
  const std::string summary_without_wait = [] {
    std::string summary = testing::expected_summary(1, 1);
    return summary.substr(0, summary.size() - std::string("ENTER C TO CLOSE FILE SCANNER.\n").size());
  }();
  const dialogue_run plain = run_dialogue({root()}, "C\n");
  EXPECT_TRUE(plain.out.ends_with(testing::expected_summary(3, 3)));
  EXPECT_EQ(plain.unread_input, "\n");

  const dialogue_run no_wait = run_dialogue({"--no-wait", root()}, "C\n");
  EXPECT_EQ(no_wait.out, plain.out.substr(0, plain.out.size() - std::string("ENTER C TO CLOSE FILE SCANNER.\n").size()));
  EXPECT_EQ(no_wait.unread_input, "C\n") << "no word read";
  EXPECT_EQ(no_wait.status, 0);

  EXPECT_EQ(run_dialogue({"--fail-on-bad", root()}, "C\n").status, 3);
  EXPECT_EQ(run_dialogue({"--fail-on-bad", "--exclude=*.exe", root()}, "C\n").status, 0) << "no bad file";

  const dialogue_run any_case = run_dialogue({"--ignore-case", root()}, "C\n");
  EXPECT_TRUE(any_case.out.ends_with(testing::expected_summary(5, 4))) << any_case.out;
  EXPECT_NE(any_case.out.find("SETUP.EXE\"\nBAD FILE."), std::string::npos);

  const dialogue_run excluded = run_dialogue({"--exclude=cache", "--exclude", "tmp-?.exe", root()}, "C\n");
  EXPECT_TRUE(excluded.out.ends_with(testing::expected_summary(1, 1))) << excluded.out;
  EXPECT_EQ(excluded.out.find("cache"), std::string::npos);

  // A pattern with a separator is the path below the folder given; --ignore-case takes in the
  // patterns too.
  const dialogue_run by_path = run_dialogue({"--exclude=keep/tmp-1.exe", "--exclude=**/c.exe", root()}, "C\n");
  EXPECT_TRUE(by_path.out.ends_with(testing::expected_summary(1, 1))) << by_path.out;
  const dialogue_run not_below = run_dialogue({"--exclude=tmp-1.exe/x", "--exclude=c.exe/", root()}, "C\n");
  EXPECT_EQ(not_below.status, 2) << "a pattern ending in a separator matches nothing: " << not_below.out;
  const dialogue_run any_case_patterns =
      run_dialogue({"--ignore-case", "--exclude=KEEP", "--exclude=CACHE/*", "--exclude=setup.exe", root()}, "C\n");
  EXPECT_TRUE(any_case_patterns.out.ends_with(testing::expected_summary(1, 1))) << any_case_patterns.out;

  const dialogue_run json = run_dialogue({"--format=json", "--exclude=keep", "--exclude=cache", root()}, "C\n");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.unread_input, "C\n") << "no wait";
  EXPECT_EQ(json.out.find(banner), std::string::npos);
  EXPECT_NE(json.out.find("{\"files_scanned\": 1, \"bad_files\": 1, \"good_files\": 0, \"failures\": 0, \"status\": 0, "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"path\": \"" + root() + "/a.exe\", \"verdict\": \"bad\", \"bytes_read\": 2, \"score\": 17}\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(run_dialogue({"--format=json"}, "").status, 2) << "no folder to ask for";
}

// Every failure that ends a plain run is reported and gone past with --keep-going, at random
// places of random trees, the same whether files are read ahead or one by one; the summary is
// written and the status is the highest of the failures met.
TEST_F(DialogueTest, KeepingGoingPastFailuresReadsAheadAsOneByOne) {
  const std::function<void(const testing::temp_tree&, std::mt19937&)> failures[] = {
      [](const testing::temp_tree& at, std::mt19937& random) {
        const std::string folder = "d" + std::to_string(random() % 3);
        at.folder(folder);
        at.link(folder + "/mem" + std::to_string(random()) + ".exe", "/proc/self/mem");
      },
      [](const testing::temp_tree& at, std::mt19937& random) {
        ::chmod(at.write("c/locked" + std::to_string(random()) + ".exe", bad_content).c_str(), 0);
      },
      [](const testing::temp_tree& at, std::mt19937& random) {
        at.folder("a");
        const std::string name = "a/loop" + std::to_string(random()) + ".exe";
        at.link(name, std::filesystem::path(name).filename().string());
      },
      [](const testing::temp_tree& at, std::mt19937& random) { ::chmod(at.folder("d/shut" + std::to_string(random())).c_str(), 0); },
      [](const testing::temp_tree& at, std::mt19937& random) {
        const std::string folder = "b/unsearchable" + std::to_string(random());
        at.write(folder + "/x.exe", bad_content);
        ::chmod(at.path(folder).c_str(), 0444);
      },
  };
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const testing::temp_tree random_tree;
    write_random_tree(random_tree, seed + 100, 120);
    std::mt19937 random(seed);
    for (int failure = 0; failure < 4; ++failure) failures[random() % std::size(failures)](random_tree, random);
    const std::string mismatch = testing::run_unprivileged_saying([&]() -> std::string {
      const std::string folder = random_tree.root().string();
      const dialogue_run one_by_one = run_dialogue({"--keep-going", folder}, "C\n");
      if (one_by_one.status == 0 || one_by_one.err.empty()) return "one by one, no failure was met";
      if (one_by_one.out.find(" TOTAL FILES SCANNED:\n") == std::string::npos) return "one by one wrote no summary";
      const dialogue_run stopping = run_dialogue({folder}, "C\n");
      if (one_by_one.err.find(stopping.err) != 0) return "the first failure is not the plain run's";
      for (const read_ahead_setting& setting : read_ahead_settings) {
        const dialogue_run ahead =
            run_dialogue({"--keep-going", folder}, "C\n", false, setting.threads, setting.files_ahead);
        if (std::string differs = difference(ahead, one_by_one, setting); !differs.empty()) return differs;
      }
      return {};
    });
    EXPECT_EQ(mismatch, "") << "seed " << seed;
  }
}
#endif

}  // namespace
}  // namespace queldrin
