// SPDX-License-Identifier: Apache-2.0
// The scan controller: banner, folder choice and check, the per-file flow and tally, the bad-file
// reports and screen clears, the summary and the closing wait; --help and --version.
#include "app/scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <locale>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <system_error>

#include "app/console.h"
#include "app/text_forms.h"
#include "scoring/file_reader.h"
#include "scoring/read_ahead.h"
#include "scoring/score.h"
#include "scoring/small_thread.h"
#include "walk/walk.h"

#ifndef QUELDRIN_VERSION
#define QUELDRIN_VERSION "unknown"
#endif

namespace queldrin {
namespace {

constexpr std::string_view banner_text = "QUELDRIN SCANNER:\n";
constexpr std::string_view prompt_text = "ENTER THE FOLDER TO SCAN: ";
constexpr std::string_view invalid_folder_text = " IS NOT A VALID DIRECTORY.\n";
constexpr std::string_view scan_header_text = "NUMBER OF FILES BEING SCANNED:\n";
constexpr std::string_view bad_file_text = "BAD FILE.\n";
constexpr std::string_view cannot_open_text = "Cannot open ";
constexpr std::string_view cannot_read_text = "Cannot read ";
constexpr std::string_view total_files_text = " TOTAL FILES SCANNED:\n";
constexpr std::string_view bad_total_text =
    " BAD FILES IN TOTAL. FILES CAN BE BINDED WITH GOOD FILES BUT ARE BAD FILES.\n";
constexpr std::string_view good_total_text =
    " GOOD FILES IN TOTAL. FILES CAN BE BINDED OR ENCRYPTED. FILES CAN BE BAD BUT HAVE A VERY LESS "
    "CHANCE OF BEING BAD.\n";
constexpr std::string_view closing_prompt_text = "ENTER C TO CLOSE FILE SCANNER.\n";
constexpr std::string_view failed_output_text = "standard output: ";

constexpr std::string_view version_argument = "--version";
constexpr std::string_view version_text = "queldrin-scanner " QUELDRIN_VERSION "\n";
constexpr std::string_view usage_text =
    "Usage: queldrin-scanner [FOLDER]\n"
    "       queldrin-scanner --help | --version\n"
    "Scans every regular file named *.exe below 10 MiB in the tree below FOLDER (asked for\n"
    "when not given) and reports each one whose bit-pair score is 200000 or less as a bad file.\n"
    "A folder named like an option is scanned when given as ./--help.\n"
    "Exit status: 0 the scan completed; 1 the folder is not a directory, or a file cannot be\n"
    "opened or read; 2 a file-system query failed, memory ran out or standard output failed.\n";

constexpr std::int32_t page_limit = 50;  // the console is cleared after the 51st report

struct scan_tally {
  std::int64_t files_scanned = 0;
  std::int64_t bad_files = 0;
  std::int32_t page_count = 0;
};

// A write to standard output that failed: what was meant for it is lost, so the run cannot
// claim to have completed.
class output_failure : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Checked right after the writes it covers, so that the error the system left is still the
// failed write's own; a stream that failed with no system error says so in its own words.
void require_output_written(const console_streams& io) {
  if (!io.out.fail()) return;
  const std::error_code failed_write = last_write_error();
  throw output_failure(failed_write ? failed_write : std::make_error_code(std::io_errc::stream));
}

void flush_output(const console_streams& io) {
  io.out.flush();
  require_output_written(io);
}

// Standard output is flushed first, so that both streams read in order on one console. Its own
// failure is not checked here: the line that follows ends the run with a failure status anyway.
std::ostream& err_after_flushing_out(const console_streams& io) {
  io.out.flush();
  return io.err;
}

std::string folder_text_from(int argument_count, const char* const argument_texts[],
                             const console_streams& io) {
  if (argument_count == 2) return argument_texts[1];
  io.out << prompt_text;
  flush_output(io);
  std::string line;
  std::getline(io.in, line);  // what was read before an end of input counts as the line
  return line;
}

void report_bad_file(const score_result& result, scan_tally& tally, const console_streams& io) {
  io.out << quoted_form(result.narrow_path) << '\n' << bad_file_text;
  require_output_written(io);
  ++tally.bad_files;
  if (++tally.page_count > page_limit) {
    flush_output(io);
    io.clear_console();
    tally.page_count = 0;
  }
}

// "<" n ">", the number in plain decimal digits without the stream's number formatting, which
// is much of the main thread's work per file.
void write_marker(std::int64_t files_scanned, const console_streams& io) {
  std::array<char, 24> marker{'<'};
  const auto [digits_end, no_error] = std::to_chars(marker.data() + 1, marker.data() + marker.size() - 1, files_scanned);
  static_cast<void>(no_error);
  *digits_end = '>';
  io.out.write(marker.data(), digits_end + 1 - marker.data());
}

// One scored file, counted and reported; false when it could not be opened or read, which ends
// the run (files after it may have been read, never reported).
bool report_file(const score_result& result, scan_tally& tally, const console_streams& io) {
  if (!result.opened || result.read_failed) {
    err_after_flushing_out(io) << (result.opened ? cannot_read_text : cannot_open_text)
                               << shown_form(result.narrow_path) << '\n';
    return false;
  }
  ++tally.files_scanned;
  write_marker(tally.files_scanned, io);
  if (io.flush_after_marker) io.out.flush();
  require_output_written(io);
  if (result.is_bad) report_bad_file(result, tally, io);
  return true;
}

// Each file scored on this thread as soon as the walk selects it, and reported at once, until the
// walk ends or, where files can be read ahead, files_read_first files have been scanned or a read
// has waited for the device (reading ahead then keeps several such reads in flight at once).
enum class scan_outcome { completed, file_failed, to_read_ahead };

scan_outcome scan_one_by_one(recursive_directory_iterator& walk, std::int64_t files_before_stopping,
                             scan_tally& tally, const console_streams& io) {
  const bool may_read_ahead = files_before_stopping != INT64_MAX;
  file_to_score file;  // one for every file, its storage reused
  for (; !walk.at_end(); walk.advance()) {
    if (tally.files_scanned >= files_before_stopping) return scan_outcome::to_read_ahead;
    if (!passes_filters_before_size(walk.entry())) continue;
    prepare_file(walk.entry(), file);
    file.size_to_check = true;
    score_prepared_file(file);
    if (!file.is_selected) continue;  // passed over by its size
    if (!report_file(file.result, tally, io)) return scan_outcome::file_failed;
    if (may_read_ahead && file.result.waited_for_device) files_before_stopping = tally.files_scanned;
  }
  return scan_outcome::completed;
}

// The walk on a thread of its own: it hands in, in walk order, every entry that passes the
// filters before the size, and at its end what ended it; the size filter is applied where the
// file is read (select_and_score), so the walk only lists and types. Room is kept for every
// reader to hold a file open beside the listings that the walk and the window hold; where the
// descriptors left do not allow that, the walk first waits for the window to empty (which drops
// every folder it holds) and then hands files in one at a time, so that it never needs more
// descriptors than reading one by one does.
void hand_in_walk(recursive_directory_iterator& walk, read_ahead_scorer& scorer, listing_ahead& lister,
                  std::size_t descriptor_room) noexcept {
  try {
    walk.on_descriptor_shortage([&scorer] { scorer.wait_until_taken(); });
    walk.list_ahead_with(&lister);
    // Folders listed ahead are let go first where descriptors run short.
    const auto room_for_readers = [&](std::size_t listings_to_open) {
      const auto room_beside = [&](std::size_t listed_ahead) {
        return walk.open_listings() + listings_to_open + scorer.reader_count() + listed_ahead <= descriptor_room;
      };
      if (room_beside(lister.descriptors_held())) return true;
      lister.drop_all();
      return room_beside(0);
    };
    while (!walk.at_end()) {
      if (passes_filters_before_size(walk.entry())) {
        const bool one_at_a_time = !room_for_readers(0);
        if (one_at_a_time && !scorer.wait_until_taken()) return;
        file_to_score* candidate = scorer.room_for_next();
        if (candidate == nullptr) return;
        prepare_file(walk.entry(), *candidate);
        candidate->size_to_check = true;
        scorer.hand_in_filled();
        if (one_at_a_time && !scorer.wait_until_taken()) return;
      }
      if (walk.entry().is_descended() && !room_for_readers(1) && !scorer.wait_until_taken()) return;
      walk.advance();
    }
  } catch (...) {
    scorer.hand_in_end(std::current_exception());
    return;
  }
  scorer.hand_in_end({});
}

// Ends the walk's thread on every way out: a consumer that stops taking lets a waiting walk go.
struct walk_thread_owner {
  recursive_directory_iterator& walk;
  read_ahead_scorer& scorer;
  small_thread& walker;
  ~walk_thread_owner() {
    scorer.stop_taking();
    walker.join();
    walk.on_descriptor_shortage({});
    walk.list_ahead_with(nullptr);
  }
};

// Threads that list subfolders ahead of the walk: a few pay where folders hold many subfolders,
// and more only contend for the same folders; none where the processors are few.
constexpr unsigned most_listing_helpers = 4;

unsigned listing_helpers_for(unsigned reader_threads) {
  return std::min(most_listing_helpers, reader_threads / 2);
}

struct listing_helpers {
  std::array<small_thread, most_listing_helpers> threads;
  unsigned started = 0;
  std::optional<listing_ahead> lister;

  // Started by the walk as it first needs one, while memory is left beside it.
  bool start_one() {
    if (started == threads.size() || !has_memory_left(memory_left_per_thread)) return false;
    if (!threads[started].start([this] { lister->run_helper(); })) return false;
    ++started;
    return true;
  }
  ~listing_helpers() {
    if (lister) lister->stop();
    for (small_thread& helper : threads) helper.join();
  }
};

// A file that a reader could not open for want of a descriptor says nothing of the file: it is
// opened again here, now that the reader has let its own go.
void score_again_if_short_of_descriptors(file_to_score& file) {
  if (!file.result.lacked_descriptors) return;
  file.result = score_result{.narrow_path = std::move(file.result.narrow_path)};
  score_prepared_file(file);
}

// The rest of the walk on a thread of its own, its files read ahead by the readers, each reported
// as soon as it and every file before it are scored, whatever the walk is doing. Empty when the
// walk can have no thread: then the walk has not moved, and the run goes on one by one.
std::optional<scan_outcome> scan_ahead(recursive_directory_iterator& walk, read_ahead_scorer& scorer,
                                       scan_tally& tally, const console_streams& io) {
  const std::size_t room = descriptor_room();
  listing_helpers helpers;
  helpers.lister.emplace(listing_helpers_for(io.reader_threads), [&helpers] { return helpers.start_one(); },
                         [&walk, &scorer, room](std::size_t listed_ahead) {
                           // Room for the walk's next folder and a file per reader beside them.
                           return walk.open_listings() + listed_ahead + 1 + scorer.reader_count() <= room;
                         });
  small_thread walker;
  if (!has_memory_left(memory_left_per_thread) ||
      !walker.start([&walk, &scorer, &helpers, room] { hand_in_walk(walk, scorer, *helpers.lister, room); })) {
    return std::nullopt;
  }
  const walk_thread_owner owner{walk, scorer, walker};
  taken_item item;  // its storage goes back to the window at every take
  for (;;) {
    scorer.take_oldest(item);
    if (item.failure) std::rethrow_exception(item.failure);
    if (item.is_end) return scan_outcome::completed;
    if (!item.file.is_selected) continue;  // passed over by its size: nothing is written
    score_again_if_short_of_descriptors(item.file);
    if (!report_file(item.file.result, tally, io)) return scan_outcome::file_failed;
  }
}

// The first files one by one; where more follow and readers can be had, the rest read ahead. Every
// thread the scan started has ended when this returns.
bool scan_tree(const native_path& target_folder, scan_tally& tally, const console_streams& io) {
  recursive_directory_iterator walk(target_folder);
  const std::int64_t read_first = io.reader_threads > 0 ? io.files_read_first : INT64_MAX;
  scan_outcome outcome = scan_one_by_one(walk, read_first, tally, io);
  if (outcome != scan_outcome::to_read_ahead) return outcome == scan_outcome::completed;
  read_ahead_scorer scorer({.most = io.reader_threads,
                            .at_start = 1,
                            .processors = io.usable_processors,
                            .most_while_reads_wait = 4 * io.reader_threads},
                           // A reader's step: the size filter on the opened file, then the score.
                           [](file_to_score& file, std::span<unsigned char> read_buffer) {
                             score_prepared_file(file, read_buffer);
                           });
  std::optional<scan_outcome> ahead;
  if (scorer.reader_count() > 0) ahead = scan_ahead(walk, scorer, tally, io);
  outcome = ahead ? *ahead : scan_one_by_one(walk, INT64_MAX, tally, io);
  return outcome == scan_outcome::completed;
}

void write_summary(const scan_tally& tally, const console_streams& io) {
  const std::int64_t good_files = tally.files_scanned - tally.bad_files;
  io.out << tally.files_scanned << total_files_text << tally.bad_files << bad_total_text
         << good_files << good_total_text << closing_prompt_text;
}

// Reads one white-space-delimited word and discards it as it goes, so that no word, however
// long, is kept in memory; white space before it is skipped, the one after it is left unread.
void skip_one_word(std::istream& in) {
  const std::istream::sentry word_start(in);  // skips the white space before the word
  if (!word_start) return;
  const auto& classification = std::use_facet<std::ctype<char>>(in.getloc());
  std::streambuf& input = *in.rdbuf();
  for (auto next = input.sgetc(); next != std::char_traits<char>::eof(); next = input.snextc()) {
    if (classification.is(std::ctype_base::space, std::char_traits<char>::to_char_type(next))) return;
  }
  in.setstate(std::ios::eofbit);
}

// --help and --version, answered only as the one argument; any other text is a folder.
bool answer_option(int argument_count, const char* const argument_texts[], const console_streams& io) {
  if (argument_count != 2) return false;
  const std::string_view argument = argument_texts[1];
  if (argument == version_argument) {
    io.out << version_text;
  } else if (is_help_argument(argument)) {
    io.out << usage_text << manual_reference_text();
  } else {
    return false;
  }
  flush_output(io);
  return true;
}

int scan(int argument_count, const char* const argument_texts[], const console_streams& io) {
  if (answer_option(argument_count, argument_texts, io)) return complete_run_status;
  io.out << banner_text;
  const native_path target_folder =
      narrow_to_native(folder_text_from(argument_count, argument_texts, io));
  if (!is_valid_folder(target_folder)) {
    err_after_flushing_out(io) << quoted_form(native_to_narrow(target_folder)) << invalid_folder_text;
    return cannot_scan_status;
  }
  io.out << scan_header_text;
  require_output_written(io);

  scan_tally tally;
  if (!scan_tree(target_folder, tally, io)) return cannot_scan_status;

  write_summary(tally, io);
  flush_output(io);
  skip_one_word(io.in);  // any word ends the wait, and so does the end of input
  return complete_run_status;
}

// "operation "path": message", the path left out when the error concerns none.
void report_raised_error(const filesystem_operation_error& error, const console_streams& io) {
  std::string line = error.operation();
  if (!error.failed_path().empty()) line += ' ' + quoted_native_form(error.failed_path());
  err_after_flushing_out(io) << line << ": " << one_line(error.code().message()) << '\n';
}

// ""text": message", naming the path or the folder text that has no form in the other path form.
void report_conversion_error(const path_conversion_error& error, const console_streams& io) {
  const std::string shown = error.native_text().empty() ? quoted_form(error.narrow_text())
                                                        : quoted_native_form(error.native_text());
  err_after_flushing_out(io) << shown << ": " << one_line(error.code().message()) << '\n';
}

// Standard output itself failed: it is not flushed again, and the line says why on err.
void report_output_failure(const output_failure& error, const console_streams& io) {
  io.err << failed_output_text << one_line(error.code().message()) << '\n';
}

}  // namespace

int report_out_of_memory(std::ostream& out, std::ostream& err) {
  out.flush();
  err << out_of_memory_line;
  return system_failure_status;
}

int run_scanner(int argument_count, const char* const argument_texts[], const console_streams& io) {
  try {
    return scan(argument_count, argument_texts, io);
  } catch (const output_failure& error) {
    report_output_failure(error, io);
  } catch (const filesystem_operation_error& error) {
    report_raised_error(error, io);
  } catch (const path_conversion_error& error) {
    report_conversion_error(error, io);
  } catch (const std::system_error& error) {
    err_after_flushing_out(io) << one_line(error.what()) << '\n';
  } catch (const std::bad_alloc&) {
    return report_out_of_memory(io.out, io.err);
  }
  return system_failure_status;
}

}  // namespace queldrin
