// Shared helpers for the tests: real temporary folder trees, file contents, and a child process
// that runs without root's rights.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace queldrin::testing {

using bytes = std::vector<unsigned char>;

inline constexpr uid_t unprivileged_id = 65534;  // "nobody" on Debian

// A fresh folder under the system's temporary folder, open to every user so that a test can
// hand it to an unprivileged process, and removed with everything below it at the end.
class temp_tree {
 public:
  temp_tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "queldrin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::permissions(root_, std::filesystem::perms::all &
                                            ~std::filesystem::perms::group_write &
                                            ~std::filesystem::perms::others_write);
  }
  ~temp_tree() {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ignored);
  }
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  std::string write(const std::string& relative, const bytes& content) const {
    const std::string file = path(relative);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream stream(file, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(content.data()),
                 static_cast<std::streamsize>(content.size()));
    return file;
  }
  // A file of the given size that takes no disk space: every byte reads as zero.
  std::string write_sparse(const std::string& relative, std::uintmax_t size) const {
    const std::string file = write(relative, {});
    std::filesystem::resize_file(file, size);
    return file;
  }
  std::string folder(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
    return path(relative);
  }
  std::string link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_symlink(target, path(relative));
    return path(relative);
  }
  std::string fifo(const std::string& relative) const {
    if (::mkfifo(path(relative).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    return path(relative);
  }

 private:
  std::filesystem::path root_;
};

inline bytes repeated(unsigned char value, std::size_t count) { return bytes(count, value); }

inline bytes concatenated(bytes first, const bytes& second) {
  for (const unsigned char byte : second) first.push_back(byte);  // insert() trips GCC 12's -Warray-bounds
  return first;
}

inline bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  bytes content(count);
  for (auto& byte : content) byte = static_cast<unsigned char>(generator());
  return content;
}

// The closing summary of a complete run, as the scanner writes it.
inline std::string expected_summary(int files_scanned, int bad_files) {
  return std::to_string(files_scanned) + " TOTAL FILES SCANNED:\n" + std::to_string(bad_files) +
         " BAD FILES IN TOTAL. FILES CAN BE BINDED WITH GOOD FILES BUT ARE BAD FILES.\n" +
         std::to_string(files_scanned - bad_files) +
         " GOOD FILES IN TOTAL. FILES CAN BE BINDED OR ENCRYPTED. FILES CAN BE BAD BUT HAVE A "
         "VERY LESS CHANCE OF BEING BAD.\nENTER C TO CLOSE FILE SCANNER.\n";
}

// In a forked child: when running as root, as CI does, become the unprivileged user, so that
// permissions are enforced; a child that cannot drop its rights exits with 125.
inline void drop_root_rights() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 ||
      ::setuid(unprivileged_id) != 0) {
    ::_exit(125);
  }
}

// Runs body in a child process without root's rights and gives back its exit status; body must
// not use the test framework.
inline int run_unprivileged(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    drop_root_rights();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace queldrin::testing
