// End-to-end tests of the built scanner: exit statuses, the two streams apart and on one pipe,
// the console clear on a pseudo-terminal, and runs without root's rights.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/posix_support.h"

namespace queldrin {
namespace {

using testing::bytes;

constexpr const char* scanner_path = QUELDRIN_SCANNER_PATH;
constexpr const char* clear_sequence = "\033[H\033[2J\033[3J";
constexpr auto run_time_limit = std::chrono::seconds(60);

const bytes bad_content{0x4D, 0x5A};
const bytes good_content = testing::repeated(0xAA, 50001);

enum class wiring { separate_pipes, one_pipe, terminal, reader_gone };

struct process_run {
  int status = -1;
  std::string out;  // standard output, or both streams for one_pipe and terminal
  std::string err;
  bool timed_out = false;
};

// Reads every descriptor until all are closed on the far side (EOF, or EIO for a terminal).
void drain(std::vector<std::pair<int, std::string*>> sources, pid_t child, process_run& run) {
  const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
  while (!sources.empty()) {
    std::vector<pollfd> polled;
    for (const auto& source : sources) polled.push_back({source.first, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(polled.data(), polled.size(), static_cast<int>(left.count())) == 0) {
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
                        wiring outputs = wiring::separate_pipes, bool unprivileged = false) {
  const testing::temp_tree scratch;
  const std::string input_file = scratch.write("input", bytes(input.begin(), input.end()));

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int terminal = -1;
  std::string terminal_name;
  if (outputs == wiring::terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return {};
    terminal_name = ::ptsname(terminal);
  } else {
    if (::pipe(out_pipe) != 0) return {};
    if (outputs != wiring::one_pipe && ::pipe(err_pipe) != 0) return {};
    if (outputs == wiring::reader_gone) ::close(out_pipe[0]);  // no reader from the start
  }

  std::vector<std::string> argv_texts{scanner_path};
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
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(outputs == wiring::one_pipe ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
    }
    ::closefrom(STDERR_FILENO + 1);
    if (unprivileged) testing::drop_root_rights();
    ::execv(scanner_path, argv.data());
    ::_exit(127);
  }

  process_run run;
  if (outputs == wiring::terminal) {
    drain({{terminal, &run.out}}, child, run);
  } else {
    ::close(out_pipe[1]);
    std::vector<std::pair<int, std::string*>> sources;
    if (outputs != wiring::reader_gone) sources.emplace_back(out_pipe[0], &run.out);
    if (outputs == wiring::separate_pipes || outputs == wiring::reader_gone) {
      ::close(err_pipe[1]);
      sources.emplace_back(err_pipe[0], &run.err);
    }
    drain(sources, child, run);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

  const process_run together = run_scanner({}, "nowhere\nC\n", wiring::one_pipe);
  EXPECT_EQ(together.status, 1);
  EXPECT_EQ(together.out,
            "QUELDRIN SCANNER:\nENTER THE FOLDER TO SCAN: \"nowhere\" IS NOT A VALID DIRECTORY.\n");
}

TEST_F(ScannerBinaryTest, AFileThatCannotBeOpenedFollowsTheMarkersOnOnePipe) {
  tree.write("a.exe", good_content);
  tree.write("b.exe", good_content);
  const std::string locked = tree.write("sub/locked.exe", good_content);
  ::chmod(locked.c_str(), 0);
  const process_run run = run_scanner({root()}, "C\n", wiring::one_pipe, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("QUELDRIN SCANNER:\nNUMBER OF FILES BEING SCANNED:\n"));
  EXPECT_TRUE(run.out.ends_with("Cannot open " + locked + "\n")) << run.out;
  EXPECT_EQ(run.out.find("TOTAL FILES SCANNED"), std::string::npos);
}

TEST_F(ScannerBinaryTest, ARaisedErrorExitsWith2WithoutSummary) {
  tree.write("a.exe", good_content);
  tree.write("locked/b.exe", good_content);
  ::chmod(tree.path("locked").c_str(), 0);
  const process_run run = run_scanner({root()}, "C\n", wiring::separate_pipes, true);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "recursive_directory_iterator::operator++: Permission denied\n");
  EXPECT_EQ(run.out.find("TOTAL FILES SCANNED"), std::string::npos);
}

TEST_F(ScannerBinaryTest, AReaderThatGoesAwayDoesNotEndTheRun) {
  for (int i = 0; i < 200; ++i) tree.write("bad" + std::to_string(i) + ".exe", bad_content);
  const process_run run = run_scanner({root()}, "C\n", wiring::reader_gone);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST_F(ScannerBinaryTest, TheConsoleIsClearedOnATerminalOnly) {
  for (int i = 0; i < 51; ++i) tree.write("bad" + std::to_string(i) + ".exe", bad_content);
  const process_run on_terminal = run_scanner({root()}, "C\n", wiring::terminal);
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

}  // namespace
}  // namespace queldrin
