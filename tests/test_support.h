// SPDX-License-Identifier: Apache-2.0
// Shared helpers for the tests on every platform: real temporary folder trees and file contents.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace queldrin::testing {

using bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, open to every user so that a test can
// hand it to an unprivileged process, and removed with everything below it at the end.
class temp_tree {
 public:
  temp_tree() {
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = base / ("queldrin-" + std::to_string(entropy()) + std::to_string(entropy()));
      if (std::filesystem::create_directory(candidate)) {
        root_ = candidate;
        std::filesystem::permissions(root_, std::filesystem::perms::all &
                                                ~std::filesystem::perms::group_write &
                                                ~std::filesystem::perms::others_write);
        return;
      }
    }
    throw std::runtime_error("no fresh temporary folder");
  }
  ~temp_tree() {
    // Folders that a test locked are opened up again first, so that everything can be removed.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec,
                                     ignored);
      }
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
  // A file of the given size that takes no disk space where the file system allows: every byte
  // reads as zero.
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

 private:
  std::filesystem::path root_;
};

// Ends the test process, naming the case, when a case has not ended within its time: the concurrent
// tests run with waits that never end by themselves, so a wake-up lost hangs rather than slows.
class watchdog {
 public:
  explicit watchdog(std::string what, std::chrono::seconds longest = std::chrono::seconds(30))
      : what_(std::move(what)), guard_([this, longest] {
          std::unique_lock<std::mutex> lock(lock_);
          if (!ended_changed_.wait_for(lock, longest, [this] { return ended_; })) {
            std::fprintf(stderr, "watchdog: %s did not end within %lld s: a wake-up was lost\n", what_.c_str(),
                         static_cast<long long>(longest.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      const std::lock_guard<std::mutex> lock(lock_);
      ended_ = true;
    }
    ended_changed_.notify_one();
    guard_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread guard_;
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

}  // namespace queldrin::testing
