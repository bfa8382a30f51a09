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
#include <ostream>
#include <string_view>
#include <system_error>

#include "app/console.h"
#include "app/text_forms.h"
#include "pipeline/scan_pipeline.h"
#include "scoring/score.h"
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

// The streams of one run, and the reason standard output failed where that was found on the way
// to another failure's line: it is said after that line, and the run ends with system_failure_status.
struct dialogue_streams : console_streams {
  std::error_code lost_output;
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
// failure is kept, to be said once the line that follows is written.
std::ostream& err_after_flushing_out(dialogue_streams& io) {
  io.out.flush();
  if (io.out.fail() && !io.lost_output) {
    const std::error_code failed_write = last_write_error();
    io.lost_output = failed_write ? failed_write : std::make_error_code(std::io_errc::stream);
  }
  return io.err;
}

std::string folder_text_from(int argument_count, const char* const argument_texts[],
                             dialogue_streams& io) {
  if (argument_count == 2) return argument_texts[1];
  io.out << prompt_text;
  flush_output(io);
  std::string line;
  std::getline(io.in, line);  // what was read before an end of input counts as the line
  return line;
}

// A text made for the dialogue; where memory ran out while the scan held more than reading one by
// one needs, the scan gives that back and the text is made once more. Made before anything of its
// line is written, so that nothing is written twice.
template <typename Make>
std::string made_with_room(scan_pipeline& pipeline, const Make& make) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    if (!pipeline.make_room()) throw;
    return make();
  }
}

void report_bad_file(const score_result& result, scan_tally& tally, dialogue_streams& io, scan_pipeline& pipeline) {
  const std::string quoted = made_with_room(pipeline, [&result] { return quoted_form(result.narrow_path); });
  io.out << quoted << '\n' << bad_file_text;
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
bool report_file(const score_result& result, scan_tally& tally, dialogue_streams& io, scan_pipeline& pipeline) {
  if (!result.opened || result.read_failed) {
    const std::string shown = made_with_room(pipeline, [&result] { return shown_form(result.narrow_path); });
    err_after_flushing_out(io) << (result.opened ? cannot_read_text : cannot_open_text) << shown << '\n';
    return false;
  }
  ++tally.files_scanned;
  write_marker(tally.files_scanned, io);
  if (io.flush_after_marker) io.out.flush();
  require_output_written(io);
  if (result.is_bad) report_bad_file(result, tally, io, pipeline);
  return true;
}

// Every selected file reported in walk order, whichever way it was read; false at a file that
// could not be opened or read, which ends the run (files after it may have been read, never
// reported).
bool scan_tree(const native_path& target_folder, scan_tally& tally, dialogue_streams& io) {
  scan_pipeline pipeline(target_folder, io.policy);
  while (const score_result* result = pipeline.next_scored()) {
    if (!report_file(*result, tally, io, pipeline)) return false;
  }
  return true;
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
bool answer_option(int argument_count, const char* const argument_texts[], dialogue_streams& io) {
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

int scan(int argument_count, const char* const argument_texts[], dialogue_streams& io) {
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
void report_raised_error(const filesystem_operation_error& error, dialogue_streams& io) {
  std::string line = error.operation();
  if (!error.failed_path().empty()) line += ' ' + quoted_native_form(error.failed_path());
  err_after_flushing_out(io) << line << ": " << one_line(error.code().message()) << '\n';
}

// ""text": message", naming the path or the folder text that has no form in the other path form.
void report_conversion_error(const path_conversion_error& error, dialogue_streams& io) {
  const std::string shown = error.native_text().empty() ? quoted_form(error.narrow_text())
                                                        : quoted_native_form(error.native_text());
  err_after_flushing_out(io) << shown << ": " << one_line(error.code().message()) << '\n';
}

// Standard output itself failed: it is not flushed again, and the line says why on err.
void report_output_failure(std::error_code failure, const console_streams& io) {
  io.err << failed_output_text << one_line(failure.message()) << '\n';
}

int run(int argument_count, const char* const argument_texts[], dialogue_streams& io) {
  try {
    return scan(argument_count, argument_texts, io);
  } catch (const output_failure& error) {
    report_output_failure(error.code(), io);
    return system_failure_status;
  } catch (const filesystem_operation_error& error) {
    report_raised_error(error, io);
  } catch (const path_conversion_error& error) {
    report_conversion_error(error, io);
  } catch (const std::system_error& error) {
    err_after_flushing_out(io) << one_line(error.what()) << '\n';
  } catch (const std::bad_alloc&) {
    err_after_flushing_out(io) << out_of_memory_line;
  }
  return system_failure_status;
}

}  // namespace

int report_out_of_memory(std::ostream& out, std::ostream& err) {
  out.flush();
  err << out_of_memory_line;
  return system_failure_status;
}

// A standard output that failed on the way to another failure's line is said after it, and the
// run cannot then end with anything but a system failure.
int run_scanner(int argument_count, const char* const argument_texts[], const console_streams& io) {
  dialogue_streams dialogue{io, {}};
  const int status = run(argument_count, argument_texts, dialogue);
  if (!dialogue.lost_output) return status;
  report_output_failure(dialogue.lost_output, io);
  return system_failure_status;
}

}  // namespace queldrin
