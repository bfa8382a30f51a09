// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the built scanner: exit statuses, the two streams apart and on one pipe,
// the console clear on a pseudo-terminal, and runs without root's rights.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <cctype>
#include <chrono>
#include <thread>
#include <cstring>

#include "tests/posix_support.h"

namespace queldrin {
namespace {

using testing::bytes;

constexpr const char* built_scanner_path = QUELDRIN_SCANNER_PATH;
constexpr const char* clear_sequence = "\033[H\033[2J\033[3J";
constexpr auto run_time_limit = std::chrono::seconds(60);

const bytes bad_content{0x4D, 0x5A};
const bytes good_content = testing::repeated(0xAA, 50001);

// How the scanner's output streams are wired: reader_gone has no reader on standard output from
// the start, full_device writes it to /dev/full, out_closed and err_closed close the stream.
// input_terminal reads standard input from a terminal that nobody types on, with both outputs on
// pipes, as `queldrin-scanner DIR | grep BAD` typed at a terminal runs.
// error_terminal has standard error alone on a terminal, standard output on a pipe.
enum class wiring { separate_pipes, one_pipe, terminal, reader_gone, full_device, out_closed, err_closed, input_terminal,
                    error_terminal };

struct process_run {
  int status = -1;
  std::string out;  // standard output, or both streams for one_pipe and terminal
  std::string err;
  bool timed_out = false;
  long peak_memory_kib = 0;
  std::chrono::milliseconds signal_sent_at{-1};  // after the start, where a signal was sent
  // When each piece of out arrived, after the start: the time, and the length of out by then.
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> out_arrivals{};

  // When the text at offset in out had arrived.
  std::chrono::milliseconds arrival_of(std::size_t offset) const {
    for (const auto& [time, length] : out_arrivals) {
      if (length > offset) return time;
    }
    return std::chrono::milliseconds::max();
  }
};

struct run_options {
  wiring outputs = wiring::separate_pipes;
  bool unprivileged = false;
  std::string input_file{};  // read standard input from this file in place of the input text
  std::vector<std::string> environment{};  // NAME=value texts added to the scanner's environment
  bool one_processor = false;  // run on one processor only, as reading one by one does
  rlim_t descriptor_limit = 0;  // soft and hard RLIMIT_NOFILE; 0 leaves it
  rlim_t address_space_limit = 0;  // soft and hard RLIMIT_AS in bytes; 0 leaves it
  std::chrono::milliseconds time_limit = run_time_limit;  // then the scanner is killed
  int signal = 0;  // sent this long after the start
  std::chrono::milliseconds signal_after{0};
};

// In the child: the first so many processors it may run on become the only ones.
void keep_first_processors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(125);
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int processor = 0, taken = 0; processor < CPU_SETSIZE && taken < count; ++processor) {
    if (!CPU_ISSET(processor, &allowed)) continue;
    CPU_SET(processor, &kept);
    ++taken;
  }
  if (::sched_setaffinity(0, sizeof kept, &kept) != 0) ::_exit(125);
}

void set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (value != 0 && ::setrlimit(resource, &limit) != 0) ::_exit(125);
}

// The processors this test process may run on.
int usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// The scanner as the unprivileged user can start it: a copy in a fresh temporary folder, since
// the build folder may sit where only root can pass (a clone inside root's home folder).
const std::string& scanner_path() {
  static const testing::temp_tree place;
  static const std::string copy = [] {
    const std::string path = place.path("queldrin-scanner");
    std::filesystem::copy_file(built_scanner_path, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    return path;
  }();
  return copy;
}

// The stalling library as the unprivileged user can load it, copied beside the scanner's copy.
const std::string& stalling_library_for_anyone() {
  static const std::string copy = [] {
    const std::string path = std::filesystem::path(scanner_path()).parent_path() / "libstalling_listing.so";
    std::filesystem::copy_file(QUELDRIN_STALLING_LISTING_PATH, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return path;
  }();
  return copy;
}

// In the child, when the scanner cannot be started: says why on its standard error.
[[noreturn]] void report_failed_start(const std::string& path) {
  const std::string message = "cannot start " + path + ": " + std::strerror(errno) + "\n";
  if (::write(STDERR_FILENO, message.data(), message.size()) < 0) ::_exit(127);
  ::_exit(127);
}

// Reads every descriptor until all are closed on the far side (EOF, or EIO for a terminal).
void drain(std::vector<std::pair<int, std::string*>> sources, pid_t child, process_run& run,
           std::chrono::milliseconds time_limit, int signal = 0,
           std::chrono::milliseconds signal_after = std::chrono::milliseconds(0)) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + time_limit;
  while (!sources.empty()) {
    std::vector<pollfd> polled;
    for (const auto& source : sources) polled.push_back({source.first, POLLIN, 0});
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (signal != 0 && run.signal_sent_at.count() < 0) {
      const auto until_signal = std::chrono::duration_cast<std::chrono::milliseconds>(start + signal_after - now);
      if (until_signal.count() <= 0) {
        ::kill(child, signal);
        run.signal_sent_at = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        continue;
      }
      if (::poll(polled.data(), polled.size(), static_cast<int>(until_signal.count())) == 0) continue;
    } else if (left.count() <= 0 || ::poll(polled.data(), polled.size(), static_cast<int>(left.count())) == 0) {
      run.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t count = ::read(polled[i].fd, chunk, sizeof chunk);
      if (count > 0) {
        sources[i].second->append(chunk, static_cast<std::size_t>(count));
        if (sources[i].second == &run.out) {
          run.out_arrivals.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start),
                                        run.out.size());
        }
      } else {
        ::close(polled[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const auto& source : sources) ::close(source.first);
}

// Runs the scanner with the given arguments, standard input read from a file holding input.
process_run run_scanner(const std::vector<std::string>& arguments, const std::string& input,
                        const run_options& options = {}) {
  const wiring outputs = options.outputs;
  const std::string& scanner = scanner_path();
  const testing::temp_tree scratch;
  const std::string input_file =
      options.input_file.empty() ? scratch.write("input", bytes(input.begin(), input.end())) : options.input_file;

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int terminal = -1;
  std::string terminal_name;
  if (outputs == wiring::terminal || outputs == wiring::input_terminal || outputs == wiring::error_terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return {};
    terminal_name = ::ptsname(terminal);
  }
  if (outputs != wiring::terminal) {
    if (::pipe(out_pipe) != 0) return {};
    if (outputs != wiring::one_pipe && outputs != wiring::error_terminal && ::pipe(err_pipe) != 0) return {};
    if (outputs == wiring::reader_gone) ::close(out_pipe[0]);  // no reader from the start
  }

  std::vector<std::string> argv_texts{scanner};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int input_descriptor = ::open(input_file.c_str(), O_RDONLY);
    ::dup2(input_descriptor, STDIN_FILENO);
    if (outputs == wiring::terminal) {
      ::setsid();
      const int slave = ::open(terminal_name.c_str(), O_RDWR);
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(slave, STDERR_FILENO);
    } else {
      if (outputs == wiring::input_terminal) {
        ::setsid();
        ::dup2(::open(terminal_name.c_str(), O_RDWR), STDIN_FILENO);
      }
      ::dup2(out_pipe[1], STDOUT_FILENO);
      if (outputs == wiring::error_terminal) {
        ::setsid();
        ::dup2(::open(terminal_name.c_str(), O_RDWR), STDERR_FILENO);
      } else {
        ::dup2(outputs == wiring::one_pipe ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
      }
    }
    if (outputs == wiring::full_device) ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
    if (outputs == wiring::out_closed) ::close(STDOUT_FILENO);
    if (outputs == wiring::err_closed) ::close(STDERR_FILENO);
    ::closefrom(STDERR_FILENO + 1);
    for (const std::string& setting : options.environment) ::putenv(const_cast<char*>(setting.c_str()));
    if (options.one_processor) keep_first_processors(1);
    set_limit(RLIMIT_NOFILE, options.descriptor_limit);
    set_limit(RLIMIT_AS, options.address_space_limit);
    if (options.unprivileged) testing::drop_root_rights();
    ::execv(scanner.c_str(), argv.data());
    report_failed_start(scanner);
  }

  process_run run;
  if (outputs == wiring::terminal) {
    drain({{terminal, &run.out}}, child, run, options.time_limit);
  } else {
    ::close(out_pipe[1]);
    std::vector<std::pair<int, std::string*>> sources;
    if (outputs != wiring::reader_gone) sources.emplace_back(out_pipe[0], &run.out);
    if (outputs == wiring::error_terminal) {
      sources.emplace_back(terminal, &run.err);
    } else if (outputs != wiring::one_pipe) {
      ::close(err_pipe[1]);
      sources.emplace_back(err_pipe[0], &run.err);
    }
    drain(sources, child, run, options.time_limit, options.signal, options.signal_after);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (outputs == wiring::input_terminal) ::close(terminal);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_memory_kib = usage.ru_maxrss;
  return run;
}

class ScannerBinaryTest : public ::testing::Test {
 protected:
  testing::temp_tree tree;
  std::string root() const { return tree.root().string(); }
};

TEST_F(ScannerBinaryTest, ACompleteRunExitsWith0AndPassesOverAFifo) {
  tree.write("good.exe", good_content);
  testing::make_fifo(tree, "pipe.exe");
  const process_run run = run_scanner({root()}, "C\n");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "QUELDRIN SCANNER:\nNUMBER OF FILES BEING SCANNED:\n<1>" + testing::expected_summary(1, 0));
  EXPECT_EQ(run.err, "");
}

TEST_F(ScannerBinaryTest, AnInvalidFolderExitsWith1AfterEverythingWrittenBefore) {
  const process_run apart = run_scanner({}, "nowhere\nC\n");
  EXPECT_EQ(apart.status, 1);
  EXPECT_EQ(apart.out, "QUELDRIN SCANNER:\nENTER THE FOLDER TO SCAN: ");
  EXPECT_EQ(apart.err, "\"nowhere\" IS NOT A VALID DIRECTORY.\n");

  const process_run together = run_scanner({}, "nowhere\nC\n", {.outputs = wiring::one_pipe});
  EXPECT_EQ(together.status, 1);
  EXPECT_EQ(together.out,
            "QUELDRIN SCANNER:\nENTER THE FOLDER TO SCAN: \"nowhere\" IS NOT A VALID DIRECTORY.\n");
}

TEST_F(ScannerBinaryTest, AFileThatCannotBeOpenedFollowsTheMarkersOnOnePipe) {
  tree.write("a.exe", good_content);
  tree.write("b.exe", good_content);
  const std::string locked = tree.write("sub/locked.exe", good_content);
  ::chmod(locked.c_str(), 0);
  const process_run run = run_scanner({root()}, "C\n", {.outputs = wiring::one_pipe, .unprivileged = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("QUELDRIN SCANNER:\nNUMBER OF FILES BEING SCANNED:\n"));
  EXPECT_TRUE(run.out.ends_with("Cannot open " + locked + "\n")) << run.out;
  EXPECT_EQ(run.out.find("TOTAL FILES SCANNED"), std::string::npos);
}

TEST_F(ScannerBinaryTest, ARaisedErrorExitsWith2WithoutSummaryAndNamesTheFolder) {
  tree.write("a.exe", good_content);
  tree.write("locked/b.exe", good_content);
  ::chmod(tree.path("locked").c_str(), 0);
  const process_run run = run_scanner({root()}, "C\n", {.outputs = wiring::separate_pipes, .unprivileged = true});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "recursive_directory_iterator::operator++ \"" + tree.path("locked") + "\": Permission denied\n");
  EXPECT_EQ(run.out.find("TOTAL FILES SCANNED"), std::string::npos);
}

// A report that could not be written is never a complete run: a failed standard output ends the
// run at once with status 2 and one line, and no closing wait, but for a reader that went away,
// which ends it by SIGPIPE in silence; a failed standard error has nowhere to be told and changes
// nothing.
TEST_F(ScannerBinaryTest, AFailedStandardOutputEndsTheRunWithStatus2) {
  for (int i = 0; i < 2000; ++i) tree.write("bad" + std::to_string(i) + ".exe", bad_content);
  static const struct {
    wiring outputs;
    int status;
    std::string err;
  } cases[] = {
      {wiring::full_device, 2, "standard output: No space left on device\n"},
      {wiring::reader_gone, 128 + SIGPIPE, ""},
      {wiring::out_closed, 2, "standard output: Bad file descriptor\n"},
  };
  const std::string input_file = tree.write("input", bytes{'C', '\n'});
  for (const auto& c : cases) {
    const process_run run = run_scanner({root()}, "", {.outputs = c.outputs, .input_file = input_file});
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  const process_run without_errors = run_scanner({root()}, "C\n", {.outputs = wiring::err_closed});
  EXPECT_EQ(without_errors.status, 0);
  EXPECT_TRUE(without_errors.out.ends_with(testing::expected_summary(2000, 2000)));
}

// A standard output that failed is said whatever else ends the run, after that run's own line: a
// file that cannot be read, one that cannot be opened, a folder that is not one.
TEST_F(ScannerBinaryTest, AFailedStandardOutputIsSaidAfterTheFailureThatEndsTheRun) {
  tree.folder("unreadable");
  tree.link("unreadable/mem.exe", "/proc/self/mem");
  tree.folder("unopenable");
  tree.write("unopenable/shut.exe", bad_content);
  ::chmod(tree.path("unopenable/shut.exe").c_str(), 0);
  const struct {
    std::string folder;
    std::string first_line;
  } cases[] = {
      {tree.path("unreadable"), "Cannot read " + tree.path("unreadable/mem.exe") + "\n"},
      {tree.path("unopenable"), "Cannot open " + tree.path("unopenable/shut.exe") + "\n"},
      {tree.path("missing"), "\"" + tree.path("missing") + "\" IS NOT A VALID DIRECTORY.\n"},
  };
  for (const auto& c : cases) {
    for (const auto& [outputs, message] : {std::pair{wiring::full_device, "No space left on device"},
                                           std::pair{wiring::out_closed, "Bad file descriptor"}}) {
      const process_run run = run_scanner({c.folder}, "", {.outputs = outputs, .unprivileged = true});
      EXPECT_EQ(run.status, 2) << c.folder << ", " << message;
      EXPECT_EQ(run.err, c.first_line + "standard output: " + message + "\n");
    }
  }
}

// Typed at a terminal with its output piped (`queldrin-scanner DIR | grep BAD`), a plain run
// waits on the terminal for its closing word; --no-wait ends at once after the summary.
TEST_F(ScannerBinaryTest, NoWaitEndsARunWhoseOutputIsPipedFromATerminal) {
  tree.write("a.exe", bad_content);
  const process_run waiting = run_scanner({root()}, "", {.outputs = wiring::input_terminal,
                                                         .time_limit = std::chrono::milliseconds(1500)});
  EXPECT_TRUE(waiting.timed_out) << "the plain run waits for a word from the terminal";
  const process_run no_wait = run_scanner({"--no-wait", root()}, "", {.outputs = wiring::input_terminal});
  EXPECT_FALSE(no_wait.timed_out);
  EXPECT_EQ(no_wait.status, 0);
  const std::string summary = testing::expected_summary(1, 1);
  EXPECT_TRUE(no_wait.out.ends_with(summary.substr(0, summary.size() - std::string("ENTER C TO CLOSE FILE SCANNER.\n").size())))
      << no_wait.out;
}

// The statuses of the options, from the real program: 3 for bad files found with --fail-on-bad
// (a failure's status wins), 2 and two lines for an unknown option, a folder named like one
// scanned after --.
TEST_F(ScannerBinaryTest, OptionsEndWithTheirStatuses) {
  tree.write("bad.exe", bad_content);
  tree.write("-x/good.exe", good_content);
  EXPECT_EQ(run_scanner({"--fail-on-bad", root()}, "C\n").status, 3);
  EXPECT_EQ(run_scanner({"--fail-on-bad", "--exclude=bad.exe", root()}, "C\n").status, 0);
  tree.link("gone.exe", "nowhere-loop.exe");
  tree.link("nowhere-loop.exe", "gone.exe");
  const process_run failing = run_scanner({"--fail-on-bad", "--keep-going", root()}, "C\n");
  EXPECT_EQ(failing.status, 2) << "a failure's status wins: " << failing.err;
  const process_run unknown = run_scanner({"--bogus", root()}, "C\n");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "queldrin-scanner: unknown option '--bogus'\nTry 'queldrin-scanner --help' for more information.\n");
  EXPECT_EQ(unknown.out, "");
  const process_run dashed = run_scanner({"--no-wait", "--", tree.path("-x")}, "");
  EXPECT_EQ(dashed.status, 0);
  EXPECT_TRUE(dashed.out.find("1 TOTAL FILES SCANNED") != std::string::npos) << dashed.out;
}

// --one-file-system lists a folder that is another file system's mount and never enters it: a
// tmpfs mounted in the tree, in a mount namespace of the test's own (as root; skipped where the
// machine allows no such namespace).
TEST_F(ScannerBinaryTest, OneFileSystemNeverEntersAnotherDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  tree.write("here.exe", bad_content);
  tree.folder("mounted");
  const std::string out = tree.path("out");
  const auto scan_with = [&](const std::string& options) {
    const std::string command = "unshare -m sh -c \"mount -t tmpfs none '" + tree.path("mounted") +
                                "' && printf MZ > '" + tree.path("mounted/there.exe") + "' && '" + scanner_path() +
                                "' " + options + " '" + root() + "' </dev/null > '" + out + "' 2>&1\" 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ifstream written(out);
    return std::pair{status, std::string(std::istreambuf_iterator<char>(written), {})};
  };
  const auto [plain_status, plain] = scan_with("--no-wait");
  if (plain.find("QUELDRIN SCANNER") == std::string::npos) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(plain_status, 0);
  EXPECT_NE(plain.find("there.exe"), std::string::npos) << "the plain run enters the mount";
  const auto [status, one_file_system] = scan_with("--no-wait --one-file-system");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one_file_system.find("there.exe"), std::string::npos) << one_file_system;
  EXPECT_NE(one_file_system.find("here.exe"), std::string::npos);
}

// Every name the escape rules test comes out of --format=json as JSON that Python reads, and each
// path goes back to its bytes: from "path" where it is well-formed UTF-8, else from "path_hex".
TEST_F(ScannerBinaryTest, JsonLinesKeepEveryNameWhole) {
  const std::vector<std::string> names = {
      "plain.exe", "quote\"back\\slash.exe", "evil\nBAD FILE.\n\033[2J.exe", "tab\there.exe",
      "a\xc2\x9b" "31mRED.exe", "report_\xe2\x80\xaegpj.exe", "lone \x9b and \xff.exe", "cut \xe2\x80.exe",
      "overlong \xc0\xaf.exe", "surrogate \xed\xa0\x80.exe", "\xe8\xa1\xa8 \xf0\x9f\x98\x80.exe", "del\x7f.exe"};
  std::set<std::string> expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    tree.write(names[i], i % 2 == 0 ? bad_content : good_content);
    expected.insert(tree.path(names[i]));
  }
  const process_run run = run_scanner({"--format=json", root()}, "C\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string lines = tree.write("out.jsonl", bytes(run.out.begin(), run.out.end()));
  const std::string checked = tree.path("checked");
  const std::string check = "python3 -m json.tool --json-lines '" + lines + "' >/dev/null && python3 -c '"
                            "import json, sys\n"
                            "for line in open(sys.argv[1]):\n"
                            "    o = json.loads(line)\n"
                            "    if \"path\" not in o: continue\n"
                            "    b = bytes.fromhex(o[\"path_hex\"]) if \"path_hex\" in o else o[\"path\"].encode()\n"
                            "    sys.stdout.write(b.hex() + \" \" + o[\"verdict\"] + \"\\n\")\n"
                            "' '" + lines + "' > '" + checked + "'";
  ASSERT_EQ(std::system(check.c_str()), 0) << run.out;
  std::ifstream back(checked);
  std::set<std::string> recovered;
  for (std::string hex, verdict; back >> hex >> verdict;) {
    std::string path;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    recovered.insert(path);
  }
  EXPECT_EQ(recovered, expected);
  EXPECT_EQ(run.out.find('\033'), std::string::npos) << "no control byte reaches the output";
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(names.size() + 1)) << "a line each";
}

// A JSON failure carries the system's reason, whoever read the file: a file the user may not open
// (EACCES) and one whose read fails (EIO), among enough files that readers take them, and one by
// one.
TEST_F(ScannerBinaryTest, JsonFailuresCarryTheSystemsReason) {
  for (int i = 0; i < 200; ++i) tree.write("f" + std::to_string(i) + ".exe", bad_content);
  tree.write("shut.exe", bad_content);
  ::chmod(tree.path("shut.exe").c_str(), 0);
  tree.link("mem.exe", "/proc/self/mem");
  const std::string cannot_open = "{\"error\": \"cannot open\", \"operation\": \"open\", \"path\": \"" +
                                  tree.path("shut.exe") + "\", \"message\": \"Permission denied\", \"errno\": \"EACCES\"}\n";
  const std::string cannot_read = "{\"error\": \"cannot read\", \"operation\": \"read\", \"path\": \"" +
                                  tree.path("mem.exe") + "\", \"message\": \"Input/output error\", \"errno\": \"EIO\"}\n";
  for (const bool one_processor : {false, true}) {
    const process_run run = run_scanner({"--keep-going", "--format=json", root()}, "",
                                        {.unprivileged = true, .one_processor = one_processor});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find(cannot_open), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(cannot_read), std::string::npos) << run.out;
  }
}

// With --keep-going, the run ends with one line that says what it went past, after the summary in
// the dialogue (whose standard output is unchanged) and after the totals in JSON.
TEST_F(ScannerBinaryTest, KeepGoingEndsWithWhatItWentPast) {
  tree.write("a.exe", bad_content);
  tree.link("loop.exe", "loop.exe");
  const std::string gone_past =
      "queldrin-scanner: 1 failure gone past (the first: directory_entry::status \"" + tree.path("loop.exe") + "\")\n";
  const process_run dialogue = run_scanner({"--keep-going", root()}, "C\n");
  EXPECT_EQ(dialogue.status, 2);
  EXPECT_TRUE(dialogue.out.ends_with(testing::expected_summary(1, 1))) << dialogue.out;
  EXPECT_TRUE(dialogue.err.ends_with(gone_past)) << dialogue.err;
  EXPECT_EQ(std::count(dialogue.err.begin(), dialogue.err.end(), '\n'), 2) << dialogue.err;
  const process_run json = run_scanner({"--keep-going", "--format=json", root()}, "");
  EXPECT_TRUE(json.err.ends_with(gone_past)) << json.err;
  const process_run without = run_scanner({"--keep-going", "--exclude=loop.exe", root()}, "C\n");
  EXPECT_EQ(without.err, "");
}

// An interrupt of a JSON run ends it at once with the totals of the files reported, though the
// walk is held in a listing that stalls for two seconds once its files are read, on a thread of
// its own or on the main thread; the process then ends by the signal, as a shell expects of an
// interrupted job.
TEST_F(ScannerBinaryTest, AnInterruptedJsonRunEndsWithItsTotals) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stalling listing is a preloaded library, and AddressSanitizer must come first";
#else
  const testing::temp_tree stalling;
  const std::string folder = stalling.folder("stall-here");
  constexpr int files = 20;
  for (int i = 0; i < files; ++i) stalling.write("stall-here/f" + std::to_string(i) + ".exe", bad_content);
  const struct {
    int signal;
    std::string name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    for (const bool one_processor : {false, true}) {
      const process_run run = run_scanner(
          {"--format=json", folder}, "",
          {.environment = {"LD_PRELOAD=" QUELDRIN_STALLING_LISTING_PATH}, .one_processor = one_processor,
           .signal = c.signal, .signal_after = std::chrono::milliseconds(500)});
      const std::string where = c.name + (one_processor ? ", one processor" : ", all processors");
      EXPECT_EQ(run.status, 128 + c.signal) << where;
      const std::string totals = "{\"files_scanned\": 20, \"bad_files\": 20, \"good_files\": 0, \"failures\": 0, "
                                 "\"status\": " + std::to_string(128 + c.signal) + ", \"interrupted\": \"" + c.name + "\"";
      const std::size_t last_line = run.out.rfind('\n', run.out.size() - 2) + 1;
      EXPECT_EQ(run.out.substr(last_line, totals.size()), totals) << where << ": " << run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), files + 1) << where;
      EXPECT_LT(run.arrival_of(last_line) - run.signal_sent_at, std::chrono::milliseconds(1000))
          << where << ": the totals waited for the stalled listing";
    }
  }
#endif
}

// The JSON mode's progress line shows on a terminal's standard error while the records go
// elsewhere, drawn over itself and wiped at the end, and nowhere else unless asked; standard
// output is the same whatever it does.
TEST_F(ScannerBinaryTest, TheProgressLineShowsOnATerminalOnly) {
  for (int i = 0; i < 30; ++i) tree.write("f" + std::to_string(i) + ".exe", bad_content);
  const process_run on_terminal = run_scanner({"--format=json", root()}, "", {.outputs = wiring::error_terminal});
  EXPECT_EQ(on_terminal.status, 0);
  const std::string first_draw = "\r1 file, 1 bad, 0 failures, ";
  EXPECT_TRUE(on_terminal.err.starts_with(first_draw)) << on_terminal.err;
  EXPECT_NE(on_terminal.err.find("files/s"), std::string::npos);
  EXPECT_EQ(on_terminal.err.find('\n'), std::string::npos) << "the line is drawn over itself";
  const std::size_t wipe = on_terminal.err.rfind('\r', on_terminal.err.size() - 2);
  ASSERT_NE(wipe, std::string::npos);
  EXPECT_EQ(on_terminal.err.substr(wipe), "\r" + std::string(on_terminal.err.size() - wipe - 2, ' ') + "\r")
      << "wiped at the end";
  EXPECT_EQ(std::count(on_terminal.out.begin(), on_terminal.out.end(), '\n'), 31);
  const process_run turned_off =
      run_scanner({"--format=json", "--no-progress", root()}, "", {.outputs = wiring::error_terminal});
  EXPECT_EQ(turned_off.err, "");
  const process_run records_on_terminal = run_scanner({"--format=json", root()}, "", {.outputs = wiring::terminal});
  EXPECT_EQ(records_on_terminal.out.find('\r' + std::string("1 file")), std::string::npos)
      << "no line drawn over the records a terminal shows";
  EXPECT_EQ(run_scanner({"--format=json", root()}, "").err, "") << "no terminal, no line";
  const process_run forced = run_scanner({"--format=json", "--progress", root()}, "");
  EXPECT_TRUE(forced.err.starts_with(first_draw)) << forced.err;
  EXPECT_EQ(forced.out.size(), on_terminal.out.size());
}

// A listing that fails half read (EIO on its second read), in a subtree that a helper may walk
// ahead, is gone past with --keep-going having given every entry before it once: the same as one
// by one, in the dialogue and in JSON.
TEST_F(ScannerBinaryTest, AListingThatFailsHalfReadGivesEachEntryBeforeItOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the failing listing is a preloaded library, and AddressSanitizer must come first";
#else
  for (int subtree = 0; subtree < 8; ++subtree) {
    for (int folder = 0; folder < 4; ++folder) {
      for (int file = 0; file < 10; ++file) {
        tree.write("s" + std::to_string(subtree) + "/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".exe",
                   bad_content);
      }
    }
  }
  // More names than one read of the listing takes.
  for (int file = 0; file < 1500; ++file) {
    tree.write("s5/d2/failing/file-with-a-longish-name-" + std::to_string(10000 + file) + ".exe", bad_content);
  }
  const std::vector<std::string> environment = {"LD_PRELOAD=" QUELDRIN_STALLING_LISTING_PATH,
                                                "QUELDRIN_TEST_FAILING_LISTING=failing"};
  const auto without_time = [](std::string out) {
    const std::size_t time = out.rfind("\"elapsed_seconds\": ");
    return time == std::string::npos ? out : out.substr(0, time);
  };
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--keep-going", "--no-wait"},
                                                  std::vector<std::string>{"--keep-going", "--format=json"}}) {
    std::vector<std::string> arguments = options;
    arguments.push_back(root());
    const process_run one_by_one = run_scanner(arguments, "", {.environment = environment, .one_processor = true});
    const process_run threads = run_scanner(arguments, "", {.environment = environment});
    ASSERT_NE(one_by_one.err.find("Input/output error"), std::string::npos) << one_by_one.err;
    EXPECT_EQ(threads.status, one_by_one.status) << options.back();
    EXPECT_EQ(without_time(threads.out), without_time(one_by_one.out)) << options.back();
    EXPECT_EQ(threads.err, one_by_one.err) << options.back();
  }
#endif
}

// A reader that goes away after some of the output ends the run there, long before the tree is
// scanned, as a closed pipe ends find or grep: by SIGPIPE, with nothing on standard error. The
// scanner sees the broken pipe at its next write of a full buffer.
TEST_F(ScannerBinaryTest, AReaderThatGoesAwayEndsTheRunInSilence) {
  for (int i = 0; i < 3000; ++i) tree.write("bad" + std::to_string(i) + ".exe", bad_content);
  for (const std::string options : {"", "--format=json"}) {
    const std::string command = "{ '" + scanner_path() + "' " + options + " '" + root() + "' </dev/null 2>'" +
                                tree.path("err") + "'; echo $? >'" + tree.path("status") + "'; } | head -c 10 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream status(tree.path("status"));
    const std::string status_text(std::istreambuf_iterator<char>(status), {});
    EXPECT_EQ(status_text, std::to_string(128 + SIGPIPE) + "\n") << options;
    std::ifstream err(tree.path("err"));
    const std::string err_text(std::istreambuf_iterator<char>(err), {});
    EXPECT_EQ(err_text, "") << options;
  }
}

TEST_F(ScannerBinaryTest, TheConsoleIsClearedOnATerminalOnly) {
  for (int i = 0; i < 51; ++i) tree.write("bad" + std::to_string(i) + ".exe", bad_content);
  const process_run on_terminal = run_scanner({root()}, "C\n", {.outputs = wiring::terminal});
  ASSERT_FALSE(on_terminal.timed_out);
  EXPECT_EQ(on_terminal.status, 0);
  const auto clear_at = on_terminal.out.find(clear_sequence);
  ASSERT_NE(clear_at, std::string::npos);
  EXPECT_EQ(on_terminal.out.find(clear_sequence, clear_at + 1), std::string::npos);
  EXPECT_EQ(on_terminal.out.substr(clear_at - 11, 11), "BAD FILE.\r\n");

  const process_run on_pipe = run_scanner({root()}, "C\n");
  EXPECT_EQ(on_pipe.status, 0);
  EXPECT_EQ(on_pipe.out.find('\033'), std::string::npos);
}

// A large input written piece by piece, so that the test process never holds it: a child started
// from it counts the parent's memory as its own until it has started the scanner.
std::string write_in_pieces(const testing::temp_tree& tree, const std::string& name, const std::string& piece,
                            int count, const std::string& ending) {
  const std::string file = tree.path(name);
  std::ofstream stream(file, std::ios::binary);
  for (int i = 0; i < count; ++i) stream << piece;
  stream << ending;
  return file;
}

// Freed memory is handed back at once under AddressSanitizer too, so that peaks compare.
const std::vector<std::string> prompt_memory_settings{"ASAN_OPTIONS=quarantine_size_mb=0"};

TEST_F(ScannerBinaryTest, AClosingWordOfAnySizeTakesNoMemory) {
  const std::string folder = tree.folder("empty");
  const std::string long_input = write_in_pieces(tree, "long-word", std::string(1 << 20, 'C'), 64, " rest\n");
  const process_run short_word = run_scanner({folder}, "C\n", {.environment = prompt_memory_settings});
  const process_run long_word =
      run_scanner({folder}, "", {.input_file = long_input, .environment = prompt_memory_settings});
  EXPECT_EQ(short_word.status, 0);
  EXPECT_EQ(long_word.status, 0);
  EXPECT_EQ(long_word.out, short_word.out);
  EXPECT_LT(long_word.peak_memory_kib - short_word.peak_memory_kib, 8 << 10) << "KiB more";
}

TEST_F(ScannerBinaryTest, ALongFolderTextWithManySeparatorsTakesMemoryInProportion) {
  // 4 MiB of "a/" is far too long a path: the folder check raises with the whole text.
  std::string separators;
  for (int i = 0; i < (1 << 19); ++i) separators += "a/";
  const std::string long_input = write_in_pieces(tree, "long-folder", separators, 4, "\n");
  const process_run run = run_scanner({}, "", {.input_file = long_input, .environment = prompt_memory_settings});
  const process_run short_text = run_scanner({}, "a/\n", {.environment = prompt_memory_settings});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("exists \"a/a/")) << run.err.substr(0, 100);
  EXPECT_TRUE(run.err.ends_with("\": File name too long\n"));
  EXPECT_LT(run.peak_memory_kib - short_text.peak_memory_kib, 48 << 10) << "KiB more";
}

// Memory that runs out anywhere from the readying of the streams on, however early, ends the run
// with one line and status 2, never with an uncaught exception.
TEST_F(ScannerBinaryTest, RunningOutOfMemoryAtAnyPointEndsTheRunWithStatus2) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the allocation limit replaces malloc, which the sanitizer's runtime owns";
#else
  tree.write("bad.exe", bad_content);
  int completed_at = -1;
  for (int allowed = 0; allowed < 500 && completed_at < 0; ++allowed) {
    const process_run run = run_scanner(
        {root()}, "C\n",
        {.environment = {"LD_PRELOAD=" QUELDRIN_ALLOCATION_LIMIT_PATH,
                         "QUELDRIN_TEST_ALLOCATIONS=" + std::to_string(allowed)}});
    ASSERT_TRUE(run.status == 0 || run.status == 2) << allowed << " allocations: status " << run.status;
    if (run.status == 0) {
      completed_at = allowed;
    } else {
      EXPECT_EQ(run.err, "out of memory\n") << allowed << " allocations";
    }
  }
  EXPECT_GT(completed_at, 0) << "a run with enough memory completes";
#endif
}

// Markers in a completed run's output, and the count its summary gives.
std::pair<std::size_t, std::size_t> markers_and_total(const std::string& out) {
  std::size_t markers = 0;
  for (const char c : out) markers += c == '<' ? 1 : 0;
  const std::size_t total_at = out.find(" TOTAL FILES SCANNED:\n");
  std::size_t start = total_at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])) != 0) --start;
  return {markers, std::stoul(out.substr(start, total_at - start))};
}

// Another process keeps changing the tree while scans of it run. Every run must end by itself,
// with one error line when it fails and a summary that agrees with its markers when it completes.
TEST_F(ScannerBinaryTest, ScansOfATreeThatKeepsChangingEndCleanly) {
  for (int i = 0; i < 20; ++i) tree.write("stable/f" + std::to_string(i) + ".exe", i % 2 ? bad_content : good_content);
  tree.write("sub/inner.exe", bad_content);
  tree.folder("elsewhere");
  tree.write("elsewhere/outside.exe", bad_content);
  const std::string swapped = tree.path("x.exe");
  const std::string sub = tree.path("sub");
  const std::string sub_aside = tree.path("sub-aside");

  const pid_t mutator = ::fork();
  if (mutator == 0) {
    std::error_code ignored;
    for (unsigned step = 0;; ++step) {
      std::filesystem::remove_all(swapped, ignored);
      switch (step % 6) {
        case 0: tree.write("x.exe", step % 12 ? good_content : bad_content); break;
        case 1: ::mkfifo(swapped.c_str(), 0644); break;
        case 2: std::filesystem::create_symlink("stable/f1.exe", swapped, ignored); break;
        case 3: std::filesystem::create_symlink("elsewhere", swapped, ignored); break;
        case 4: std::filesystem::create_directory(swapped, ignored); break;
        case 5: break;  // nothing
      }
      if (step % 2 == 0) {
        std::filesystem::rename(sub, sub_aside, ignored);
        std::filesystem::create_directory_symlink("elsewhere", sub, ignored);
      } else {
        std::filesystem::remove(sub, ignored);
        std::filesystem::rename(sub_aside, sub, ignored);
      }
    }
  }

  // Ended on every way out, a failed assertion included: it would otherwise run on forever.
  struct mutator_owner {
    pid_t pid;
    ~mutator_owner() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const owner{mutator};
  int runs = 0;
  int completed = 0;
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < stop_at || runs < 20) {
    const process_run run = run_scanner({root()}, "C\n");
    ++runs;
    ASSERT_FALSE(run.timed_out) << "run " << runs;
    ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << run.status << ": " << run.err;
    if (run.status == 0) {
      ++completed;
      EXPECT_EQ(run.err, "");
      const auto [markers, total] = markers_and_total(run.out);
      EXPECT_EQ(markers, total) << run.out;
    } else {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
      EXPECT_EQ(run.out.find("TOTAL FILES SCANNED"), std::string::npos);
    }
  }
  EXPECT_GT(completed, 0) << "of " << runs << " runs";
}

bool is_sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Reading ahead needs no descriptor that reading one by one does not: under the same limit, a flat
// tree, a wide one and a deep one give the same run both ways, at limits where reading one by one
// just completes or just fails. The soft limit is raised to the hard one, so both are set here.
TEST_F(ScannerBinaryTest, DescriptorLimitsAreNoTighterThanReadingOneByOne) {
  if (is_sanitized_build()) GTEST_SKIP() << "the sanitizers' runtimes open descriptors of their own as they go";
  const testing::temp_tree flat;
  for (int i = 0; i < 300; ++i) flat.write("f" + std::to_string(i) + ".exe", bad_content);
  const testing::temp_tree wide;
  for (int i = 0; i < 300; ++i) wide.write("d" + std::to_string(i) + "/a.exe", bad_content);
  const testing::temp_tree deep;
  constexpr int chain_length = 100;
  std::string chain;
  for (int level = 0; level < chain_length; ++level) chain += "c/";
  for (int i = 0; i < 40; ++i) deep.write(chain + "b" + std::to_string(i) + "/a.exe", good_content);
  const struct {
    const testing::temp_tree& tree;
    std::vector<rlim_t> limits;
  } cases[] = {
      {flat, {5, 6, 8, 12}},
      {wide, {5, 6, 8, 16, 40, 76}},
      {deep, {chain_length + 2, chain_length + 3, chain_length + 4, chain_length + 5, chain_length + 6,
              chain_length + 8, chain_length + 20}},
  };
  for (const auto& c : cases) {
    for (const rlim_t limit : c.limits) {
      const std::string folder = c.tree.root().string();
      const process_run one_by_one = run_scanner({folder}, "C\n", {.one_processor = true, .descriptor_limit = limit});
      const process_run ahead = run_scanner({folder}, "C\n", {.descriptor_limit = limit});
      EXPECT_EQ(ahead.status, one_by_one.status) << folder << " at " << limit << ": " << ahead.err;
      EXPECT_TRUE(ahead.out == one_by_one.out) << folder << " at " << limit << ": " << ahead.out.size()
                                               << " bytes written, one by one " << one_by_one.out.size();
      EXPECT_EQ(ahead.err, one_by_one.err) << folder << " at " << limit;
    }
  }
  EXPECT_EQ(run_scanner({deep.root().string()}, "C\n", {.descriptor_limit = chain_length + 8}).status, 0)
      << "the deep tree completes once the limit covers its depth";
}

// Under an address-space limit at which reading one by one just completes, and at every limit
// above it, reading ahead completes too: a reader whose buffer or thread cannot be had is one the
// run does without.
TEST_F(ScannerBinaryTest, AnAddressSpaceLimitIsNoTighterThanReadingOneByOne) {
  if (is_sanitized_build()) GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
  for (int i = 0; i < 20; ++i) tree.write("f" + std::to_string(i) + ".exe", i % 2 ? bad_content : good_content);
  constexpr rlim_t step = 256 << 10;
  rlim_t completes_at = 0;
  process_run one_by_one;
  // Below it, a run ends with out of memory, or cannot even be loaded (127), never by a signal.
  for (rlim_t limit = 2 << 20; limit <= (256 << 20) && completes_at == 0; limit += step / 4) {
    one_by_one = run_scanner({root()}, "C\n", {.one_processor = true, .address_space_limit = limit});
    if (one_by_one.status == 0) completes_at = limit;
    EXPECT_TRUE(one_by_one.status == 0 || one_by_one.status == 2 || one_by_one.status == 127)
        << (limit >> 10) << " KiB: status " << one_by_one.status << ", " << one_by_one.err;
  }
  ASSERT_NE(completes_at, 0U) << "reading one by one never completed";
  for (rlim_t limit = completes_at; limit <= completes_at + (12 << 20); limit += step / 4) {
    const process_run ahead = run_scanner({root()}, "C\n", {.address_space_limit = limit});
    EXPECT_EQ(ahead.status, 0) << (limit >> 10) << " KiB: " << ahead.err;
    EXPECT_TRUE(ahead.out == one_by_one.out) << (limit >> 10) << " KiB";
  }
}

// The threads of a run counted by the system a second into the two seconds for which the listing
// of its folder stall-here stalls once every name in it has been read, with the scanner limited
// to the given number of processors (0: as many as this test may use).
int threads_while_the_listing_stalls(const std::string& folder, int processors) {
  int input[2];
  if (::pipe(input) != 0) return -1;
  const std::string& scanner = scanner_path();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    const int nowhere = ::open("/dev/null", O_WRONLY);
    ::dup2(nowhere, STDOUT_FILENO);
    ::closefrom(STDERR_FILENO + 1);
    if (processors > 0) keep_first_processors(processors);
    ::setenv("LD_PRELOAD", QUELDRIN_STALLING_LISTING_PATH, 1);
    char* argv[] = {const_cast<char*>(scanner.c_str()), const_cast<char*>(folder.c_str()), nullptr};
    ::execv(scanner.c_str(), argv);
    report_failed_start(scanner);
  }
  ::close(input[0]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  int threads = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  const bool answered = ::write(input[1], "C\n", 2) == 2;
  ::close(input[1]);
  ::waitpid(child, nullptr, 0);
  return answered ? threads : -1;
}

// The names of a folder in the order its listing gives them, which is the walk's order.
std::vector<std::string> listing_order(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
  return names;
}

// Of these names, the one the folder's listing gives first once it is made among the names
// already there (listings follow the file system's own order, the same for the same names).
[[maybe_unused]] std::string listed_first_among(const testing::temp_tree& tree, const std::string& folder,
                               const std::vector<std::string>& candidates, bool as_folder) {
  std::string first;
  std::size_t first_place = SIZE_MAX;
  for (const std::string& candidate : candidates) {
    if (as_folder) {
      tree.folder(folder + candidate);
    } else {
      tree.write(folder + candidate, {});
    }
    const std::vector<std::string> order = listing_order(tree.path(folder));
    const std::size_t place = static_cast<std::size_t>(std::find(order.begin(), order.end(), candidate) - order.begin());
    std::filesystem::remove(tree.path(folder + candidate));
    if (place < first_place) {
      first = candidate;
      first_place = place;
    }
  }
  return first;
}

// Memory that the threads took never ends a run that one by one completes: a chain of 300 folders,
// each listing a small .exe first, then the next folder, then 120 long names, which the walk keeps
// while it is below (so its memory grows long after the threads have started). Under every heap
// budget from the least at which one by one completes up to 1 MiB above it, the run reading ahead
// completes too, with the same output.
TEST_F(ScannerBinaryTest, MemoryTheThreadsTookNeverEndsARunThatOneByOneCompletes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the allocation limit replaces malloc, which the sanitizer's runtime owns";
#else
  if (usable_processors() < 2) GTEST_SKIP() << "reading ahead needs two processors";
  std::vector<std::string> long_names;
  for (int i = 0; i < 120; ++i) long_names.push_back("n" + std::to_string(1000 + i) + std::string(195, 'x'));
  const testing::temp_tree probe;
  for (const std::string& name : long_names) probe.write("p/" + name, {});
  const std::string file_name = listed_first_among(probe, "p/", {"a.exe", "first.exe", "q.exe", "m.exe", "z.exe", "y.exe"}, false);
  probe.write("p/" + file_name, {});
  const std::string folder_name = listed_first_among(probe, "p/", {"bb", "sub", "d", "k", "next", "x1"}, true);
  std::string level;
  for (int depth = 0; depth < 300; ++depth, level += folder_name + "/") {
    tree.write(level + file_name, bad_content);
    for (const std::string& name : long_names) tree.write(level + name, {});
  }
  const auto run_within = [&](long long heap_bytes, bool one_processor) {
    return run_scanner({root()}, "C\n",
                       {.environment = {"LD_PRELOAD=" QUELDRIN_ALLOCATION_LIMIT_PATH,
                                        "QUELDRIN_TEST_HEAP_BYTES=" + std::to_string(heap_bytes)},
                        .one_processor = one_processor});
  };
  // The least budget at which one by one completes, to 16 KiB.
  long long fails = 1 << 20;
  long long completes = 64 << 20;
  ASSERT_EQ(run_within(completes, true).status, 0);
  while (completes - fails > (16 << 10)) {
    const long long middle = (fails + completes) / 2;
    (run_within(middle, true).status == 0 ? completes : fails) = middle;
  }
  const process_run one_by_one = run_within(completes, true);
  for (long long budget = completes; budget <= completes + (1 << 20); budget += 32 << 10) {
    const process_run ahead = run_within(budget, false);
    EXPECT_EQ(ahead.status, 0) << (budget >> 10) << " KiB of heap: " << ahead.err;
    EXPECT_TRUE(ahead.out == one_by_one.out) << (budget >> 10) << " KiB of heap";
  }
#endif
}

// Threads only where they can pay: none on one allowed processor, where a worker would only take
// turns with the main thread, and none for a run over a few files; otherwise workers up to one per
// processor beside the main thread.
TEST_F(ScannerBinaryTest, ThreadsAreStartedOnlyWhereTheyCanPay) {
  if (is_sanitized_build()) {
    GTEST_SKIP() << "the stalling listing is a preloaded library, which AddressSanitizer refuses, and "
                    "ThreadSanitizer's runtime runs a thread of its own";
  }
  const testing::temp_tree many;
  for (int i = 0; i < 100; ++i) many.write("stall-here/f" + std::to_string(i) + ".exe", bad_content);
  const testing::temp_tree few;
  for (int i = 0; i < 5; ++i) few.write("stall-here/f" + std::to_string(i) + ".exe", bad_content);
  EXPECT_EQ(threads_while_the_listing_stalls(many.path("stall-here"), 1), 1);
  if (usable_processors() >= 2) {
    EXPECT_EQ(threads_while_the_listing_stalls(few.path("stall-here"), 2), 1) << "five files";
    EXPECT_EQ(threads_while_the_listing_stalls(many.path("stall-here"), 2), 2) << "this thread and one worker";
  }
}

// A run that ends at a file that cannot be opened ends as promptly as reading one by one, though
// a reader or a listing helper is held for three seconds in the open of an entry after it (the
// open of the failing file waits until that stall has begun, so the stall is always under way).
TEST_F(ScannerBinaryTest, ARunThatEndsEarlyNeverWaitsForAStalledOpenOfALaterEntry) {
  if (is_sanitized_build()) GTEST_SKIP() << "the stalling open is a preloaded library";
  if (usable_processors() < 2) GTEST_SKIP() << "reading ahead needs two processors";
  // A reader held: forty files, the 21st cannot be opened and the 22nd's open stalls.
  const testing::temp_tree files;
  for (int i = 0; i < 40; ++i) files.write("f" + std::to_string(i) + ".exe", bad_content);
  const std::vector<std::string> file_order = listing_order(files.root().string());
  ::chmod(files.path(file_order[20]).c_str(), 0);
  // A listing helper held: sibling folders large enough to be listed ahead; the second holds the
  // file that cannot be opened, and the open of the fourth stalls on the helper.
  const testing::temp_tree folders;
  for (int folder = 0; folder < 6; ++folder) {
    const std::string name = "d" + std::to_string(folder) + "/";
    for (int i = 0; i < 300; ++i) folders.write(name + "n" + std::to_string(i) + ".txt", {});
  }
  const std::vector<std::string> folder_order = listing_order(folders.root().string());
  for (int i = 0; i < 20; ++i) folders.write(folder_order[0] + "/f" + std::to_string(i) + ".exe", bad_content);
  folders.write(folder_order[1] + "/shut.exe", bad_content);
  ::chmod(folders.path(folder_order[1] + "/shut.exe").c_str(), 0);
  const struct {
    const char* what;
    std::string folder;
    std::string failing;
    std::string stalling;
  } cases[] = {
      {"a reader held", files.root().string(), files.path(file_order[20]), file_order[21]},
      {"a listing helper held", folders.root().string(), folders.path(folder_order[1] + "/shut.exe"), folder_order[3]},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const process_run run = run_scanner(
        {c.folder}, "",
        {.unprivileged = true,
         .environment = {"LD_PRELOAD=" + stalling_library_for_anyone(), "QUELDRIN_TEST_STALLING_OPEN=" + c.stalling,
                         "QUELDRIN_TEST_OPEN_AFTER_STALL=" + std::filesystem::path(c.failing).filename().string()}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err, "Cannot open " + c.failing + "\n") << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.what << ": the run waited for the stalled open";
  }
}

// Every marker shows as soon as its file is scored, whatever the walk is doing: twenty files whose
// folder's listing then stalls for two seconds show their markers long before the summary,
// reading ahead or one by one.
TEST_F(ScannerBinaryTest, MarkersShowWhileTheNextListingStalls) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stalling listing is a preloaded library, and AddressSanitizer must come first";
#else
  const testing::temp_tree stalling;
  const std::string folder = stalling.folder("stall-here");
  // More files than are read one by one before the readers start.
  for (int i = 0; i < 20; ++i) stalling.write("stall-here/f" + std::to_string(i) + ".exe", bad_content);
  for (const bool one_processor : {false, true}) {
    const process_run run = run_scanner(
        {folder}, "C\n",
        {.outputs = wiring::terminal, .environment = {"LD_PRELOAD=" QUELDRIN_STALLING_LISTING_PATH},
         .one_processor = one_processor});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t last_marker = run.out.find("<20>");
    const std::size_t summary = run.out.find(" TOTAL FILES SCANNED:");
    ASSERT_NE(last_marker, std::string::npos) << run.out;
    ASSERT_NE(summary, std::string::npos) << run.out;
    const auto waited = run.arrival_of(summary) - run.arrival_of(last_marker);
    EXPECT_GE(waited, std::chrono::milliseconds(1500))
        << (one_processor ? "one by one" : "reading ahead") << ": the last marker came only "
        << waited.count() << " ms before the summary";
  }
#endif
}

// A listing that stalls three levels down in a subtree listed ahead holds back no marker of a file
// before it: the eleven files above it in that subtree, and every file walked before them, show
// within a second, as one by one shows them, while the stall lasts two.
TEST_F(ScannerBinaryTest, AListingThatStallsBelowHoldsBackNoMarkerOfAFileBeforeIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stalling listing is a preloaded library, and AddressSanitizer must come first";
#else
  for (int folder = 0; folder < 40; ++folder) {
    for (int i = 0; i < 5; ++i) tree.write("a" + std::to_string(folder) + "/f" + std::to_string(i) + ".exe", bad_content);
  }
  for (const std::string level : {"z/", "z/y/", "z/y/x/"}) {
    for (int i = 0; i < (level == "z/y/x/" ? 3 : 4); ++i) tree.write(level + "g" + std::to_string(i) + ".exe", bad_content);
  }
  for (int i = 0; i < 5; ++i) tree.write("z/y/x/stall-here/h" + std::to_string(i) + ".exe", bad_content);
  // The files before the stalled folder's own, in walk order: the markers due before the stall.
  const process_run order = run_scanner({"--format=json", root()}, "", {.one_processor = true});
  ASSERT_EQ(order.status, 0) << order.err;
  std::size_t files_before = 0;
  std::istringstream records(order.out);
  for (std::string record; std::getline(records, record) && record.find("/stall-here/") == std::string::npos;) {
    if (record.find("\"path\"") != std::string::npos) ++files_before;
  }
  ASSERT_GE(files_before, 11U) << "the files above the stalled folder come before it";
  for (const bool one_processor : {true, false}) {
    const process_run run = run_scanner(
        {"--no-wait", root()}, "",
        {.outputs = wiring::terminal, .environment = {"LD_PRELOAD=" QUELDRIN_STALLING_LISTING_PATH},
         .one_processor = one_processor});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string due_marker = "<" + std::to_string(files_before) + ">";
    const std::size_t marker = run.out.find(due_marker);
    ASSERT_NE(marker, std::string::npos) << run.out;
    EXPECT_LT(run.arrival_of(marker), std::chrono::milliseconds(1000))
        << (one_processor ? "one by one" : "with workers") << ": marker " << due_marker << " came at "
        << run.arrival_of(marker).count() << " ms";
  }
#endif
}

// Under a descriptor limit the outcome is the same at every processor count, where one by one runs
// out as well as where it does not: a chain of 1,500 levels, each with a file and a side folder of
// two, under 1,024 descriptors (one by one cannot open a file some thousand levels down), and a wide
// tree under 8 and 9 with --keep-going, where one by one meets the limit at folders and files.
TEST_F(ScannerBinaryTest, ADescriptorLimitGivesTheSameOutcomeAtEveryProcessorCount) {
  const testing::temp_tree chain;
  std::string level;
  for (int depth = 0; depth < 1500; ++depth, level += "l/") {
    chain.write(level + "f.exe", bad_content);
    chain.write(level + "side/a.exe", good_content);
    chain.write(level + "side/b.exe", bad_content);
  }
  // Four levels of four folders, a file at the bottom of each, one in each folder two levels down,
  // and thirty other names in each folder one level down.
  const testing::temp_tree wide;
  for (int each = 0; each < 256; ++each) {
    std::string path;
    for (int depth = 0, rest = each; depth < 4; ++depth, rest /= 4) {
      path += 'd';
      path += std::to_string(rest % 4);
      path += '/';
      if (depth == 1) wide.write(path + "two.exe", bad_content);
    }
    wide.write(path + "one.exe", bad_content);
  }
  for (int folder = 0; folder < 4; ++folder) {
    for (int i = 0; i < 30; ++i) wide.write("d" + std::to_string(folder) + "/n" + std::to_string(i) + ".txt", {});
  }
  const struct {
    std::vector<std::string> arguments;
    rlim_t limit;
  } cases[] = {
      {{chain.root().string()}, 1024},
      {{"--keep-going", wide.root().string()}, 8},
      {{"--keep-going", wide.root().string()}, 9},
  };
  for (const auto& c : cases) {
    const process_run one_by_one = run_scanner(c.arguments, "C\n", {.one_processor = true, .descriptor_limit = c.limit});
    const process_run with_workers = run_scanner(c.arguments, "C\n", {.descriptor_limit = c.limit});
    const std::string what = c.arguments.back() + " under " + std::to_string(c.limit) + " descriptors";
    EXPECT_EQ(with_workers.status, one_by_one.status) << what << ": " << with_workers.err;
    EXPECT_TRUE(with_workers.out == one_by_one.out) << what << ": " << with_workers.out.size() << " bytes against "
                                                    << one_by_one.out.size();
    EXPECT_EQ(with_workers.err, one_by_one.err) << what;
  }
}

// Memory the workers took is all given back: on a chain of 300 folders, each with one .exe, the
// next folder and 120 names of 200 characters, every address-space limit in 64 KiB steps above the
// least at which one by one completes lets the run with workers complete too, with the same output.
TEST_F(ScannerBinaryTest, AnAddressSpaceSweepOnAChainNeverEndsARunThatOneByOneCompletes) {
  if (is_sanitized_build()) GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
  if (usable_processors() < 2) GTEST_SKIP() << "workers need two processors";
  std::string level;
  for (int depth = 0; depth < 300; ++depth, level += "next/") {
    tree.write(level + "tool.exe", bad_content);
    for (int i = 0; i < 120; ++i) tree.write(level + "n" + std::to_string(1000 + i) + std::string(195, 'x'), {});
  }
  constexpr rlim_t step = 64 << 10;
  rlim_t fails = 2 << 20;
  rlim_t completes = 256 << 20;
  ASSERT_EQ(run_scanner({root()}, "C\n", {.one_processor = true, .address_space_limit = completes}).status, 0);
  while (completes - fails > step) {
    const rlim_t middle = (fails + completes) / 2 / step * step;
    (run_scanner({root()}, "C\n", {.one_processor = true, .address_space_limit = middle}).status == 0 ? completes
                                                                                                       : fails) = middle;
  }
  const process_run one_by_one = run_scanner({root()}, "C\n", {.one_processor = true, .address_space_limit = completes});
  ASSERT_EQ(one_by_one.status, 0);
  int failed = 0;
  for (rlim_t limit = completes; limit <= completes + 96 * step; limit += step) {
    const process_run ahead = run_scanner({root()}, "C\n", {.address_space_limit = limit});
    if (ahead.status != 0 || ahead.out != one_by_one.out) {
      ++failed;
      ADD_FAILURE() << (limit >> 10) << " KiB: status " << ahead.status << ", " << ahead.err;
    }
  }
  EXPECT_EQ(failed, 0) << "of 97 limits from " << (completes >> 10) << " KiB";
}

}  // namespace
}  // namespace queldrin
