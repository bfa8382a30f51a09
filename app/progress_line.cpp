// SPDX-License-Identifier: Apache-2.0
// The progress line: redrawn from the line's start and padded with spaces over what was longer
// before, which every terminal and console shows alike, with no escape sequence.
#include "app/progress_line.h"

#include <cstdio>

namespace queldrin {
namespace {

// The columns a byte of the text takes at most, so that the line never wraps: in UTF-8 (Linux)
// a sequence takes two at most (a wide East Asian character), all of them on its lead byte; in a
// Windows code page each byte takes one at most (a double-byte character two).
std::size_t most_columns_of(char c) {
#if defined(_WIN32)
  static_cast<void>(c);
  return 1;
#else
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x80) return 1;
  return (byte & 0xC0) == 0x80 ? 0 : 2;
#endif
}

std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) columns += most_columns_of(c);
  return columns;
}

// The text cut to at most columns columns, never inside a character.
std::string_view cut_to(std::string_view text, std::size_t columns) {
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    taken += most_columns_of(text[at]);
    if (taken > columns) return text.substr(0, at);
  }
  return text;
}

}  // namespace

progress_line::progress_line(std::ostream& err, std::size_t width, clock::time_point started)
    : err_(err), width_(width), started_(started) {}

std::string progress_line::text_of(const progress_counts& counts, std::string_view folder_shown,
                                   clock::duration elapsed, std::size_t width) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0.0 ? static_cast<double>(counts.files_scanned) / seconds : 0.0;
  char figures[160];
  std::snprintf(figures, sizeof figures, "%lld %s, %lld bad, %lld %s, %.0f files/s, %.1f s: ",
                static_cast<long long>(counts.files_scanned), counts.files_scanned == 1 ? "file" : "files",
                static_cast<long long>(counts.bad_files), static_cast<long long>(counts.failures),
                counts.failures == 1 ? "failure" : "failures", rate, seconds);
  std::string text = figures;
  text += folder_shown;
  const std::size_t room = width > 1 ? width - 1 : 0;
  return std::string(cut_to(text, room));
}

bool progress_line::is_due(clock::time_point now) const {
  return !drawn_once_ || now - last_draw_ >= least_between_draws;
}

void progress_line::draw(const progress_counts& counts, std::string_view folder_shown, clock::time_point now) {
  drawn_once_ = true;
  last_draw_ = now;
  line_ = text_of(counts, folder_shown, now - started_, width_);
  const std::size_t columns = columns_of(line_);
  err_ << '\r' << line_;
  if (columns < columns_drawn_) err_ << std::string(columns_drawn_ - columns, ' ');
  err_.flush();
  columns_drawn_ = columns;
}

void progress_line::clear() {
  if (columns_drawn_ == 0) return;
  err_ << '\r' << std::string(columns_drawn_, ' ') << '\r';
  err_.flush();
  columns_drawn_ = 0;
}

}  // namespace queldrin
