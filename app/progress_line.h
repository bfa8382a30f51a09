// SPDX-License-Identifier: Apache-2.0
// The status line of a long run for a terminal's standard error: the counts so far, the rate and
// the folder being walked, drawn over itself and never wider than the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace queldrin {

struct progress_counts {
  std::int64_t files_scanned = 0;
  std::int64_t bad_files = 0;
  std::int64_t failures = 0;
};

class progress_line {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration least_between_draws = std::chrono::milliseconds(100);

  // width: the terminal's columns (the line takes one less, so that it never wraps).
  progress_line(std::ostream& err, std::size_t width, clock::time_point started);

  // Whether the line is to be drawn anew: the last draw was least_between_draws ago or more, or
  // there was none.
  bool is_due(clock::time_point now) const;
  // Draws it; folder_shown is the folder in its shown form, which escapes what a terminal acts on.
  void draw(const progress_counts& counts, std::string_view folder_shown, clock::time_point now);
  // Wipes what is drawn, so that the next line on the stream stands alone; nothing where none is.
  void clear();

  // The line's text, cut to fit width columns less one: a character beyond ASCII is taken to be as
  // wide as it can be, so that the line never wraps.
  static std::string text_of(const progress_counts& counts, std::string_view folder_shown,
                             clock::duration elapsed, std::size_t width);

 private:
  std::ostream& err_;
  std::size_t width_;
  clock::time_point started_;
  clock::time_point last_draw_{};
  bool drawn_once_ = false;
  std::size_t columns_drawn_ = 0;  // 0: nothing on the line
  std::string line_;               // its storage kept from one draw to the next
};

}  // namespace queldrin
