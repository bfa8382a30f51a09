// SPDX-License-Identifier: Apache-2.0
// The scan controller: banner, folder choice and check, the per-file flow and tally, the bad-file
// reports and screen clears, the summary and the closing wait; --help and --version.
#include "app/scan.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <locale>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "app/console.h"
#include "app/interrupt.h"
#include "app/json_lines.h"
#include "app/options.h"
#include "app/progress_line.h"
#include "app/text_forms.h"
#include "pipeline/scan_pipeline.h"
#include "scoring/score.h"
#include "system/thread_annotations.h"
#include "walk/path_syntax.h"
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
constexpr std::string_view program_prefix_text = "queldrin-scanner: ";

constexpr std::string_view version_text = "queldrin-scanner " QUELDRIN_VERSION "\n";
constexpr std::string_view usage_text =
    "Usage: queldrin-scanner [OPTION...] [FOLDER]\n"
    "       queldrin-scanner --help | --version\n"
    "Scans every regular file named *.exe below 10 MiB in the tree below FOLDER (asked for\n"
    "when not given) and reports each one whose bit-pair score is 200000 or less as a bad file.\n"
    "A run ends with a wait for one word (any word, or the end of input), unless --no-wait.\n";
constexpr std::string_view statuses_text =
    "Exit status: 0 the scan completed; 1 the folder is not a directory, or a file cannot be\n"
    "opened or read; 2 a file-system query failed, memory ran out or standard output failed;\n"
    "3 (--fail-on-bad) the scan completed and found bad files; on POSIX systems 128+N, ended by\n"
    "signal N (a reader of standard output that went away, an interrupt).\n";
constexpr std::string_view json_needs_folder_text =
    "queldrin-scanner: --format=json needs the folder on the command line\n";
constexpr int bad_files_found_status = 3;

constexpr std::int32_t page_limit = 50;  // the console is cleared after the 51st report

struct scan_tally {
  std::int64_t files_scanned = 0;
  std::int64_t bad_files = 0;
  std::int32_t page_count = 0;
  std::int64_t failures = 0;  // met and gone past (--keep-going)
  int worst_failure_status = complete_run_status;
  std::string first_failure;  // the first gone past: its operation and path
};

// What the main thread shares with the thread that takes an interrupt, which writes the run's last
// lines in its place: the tally, and the streams with it, are the holder's of the mutex; once the
// run's last lines are written, by either thread, nothing more is.
struct run_tally {
  annotated_mutex mutex;
  scan_tally tally GUARDED_BY(mutex);
  bool last_lines_written GUARDED_BY(mutex) = false;
  int interrupted_status GUARDED_BY(mutex) = 0;  // set where an interrupt wrote the last lines
};

// The streams of one run, what its options ask, and the reason standard output failed where that
// was found on the way to another failure's line: it is said after that line, and the run ends
// with system_failure_status.
struct dialogue_streams : console_streams {
  std::error_code lost_output;
  run_options options{};
  std::chrono::steady_clock::time_point started{};
  std::string quoted_path;  // a bad file's path as its line shows it, the storage kept for the next
  std::shared_ptr<run_tally> shared = std::make_shared<run_tally>();
  std::optional<progress_line> progress{};  // the JSON mode's status line on standard error
  std::string failure_described;  // the last failure reported: its operation and path

  bool is_json() const { return options.format == output_format::json_lines; }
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
  if (!io.out.fail()) {
    forget_last_write_error();  // the next writes are told in their own words
    return;
  }
  const std::error_code failed_write = last_write_error();
  throw output_failure(failed_write ? failed_write : std::make_error_code(std::io_errc::stream));
}

void flush_output(const console_streams& io) {
  if (!io.out.fail()) forget_last_write_error();
  io.out.flush();
  require_output_written(io);
}

// Standard output is flushed first, so that both streams read in order on one console. Its own
// failure is kept, to be said once the line that follows is written.
std::ostream& err_after_flushing_out(dialogue_streams& io) {
  if (io.progress) io.progress->clear();
  if (!io.out.fail()) forget_last_write_error();
  io.out.flush();
  if (io.out.fail() && !io.lost_output) {
    const std::error_code failed_write = last_write_error();
    io.lost_output = failed_write ? failed_write : std::make_error_code(std::io_errc::stream);
  }
  return io.err;
}

std::string folder_text_from(const command_line& line, dialogue_streams& io) {
  if (line.folder) return *line.folder;
  io.out << prompt_text;
  flush_output(io);
  std::string typed;
  std::getline(io.in, typed);  // what was read before an end of input counts as the line
  return typed;
}

// A text made for the dialogue; where memory ran out while the scan held more than reading one by
// one needs, the scan gives that back and the text is made once more. Made before anything of its
// line is written, so that nothing is written twice.
template <typename Make>
auto made_with_room(scan_pipeline& pipeline, const Make& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    if (!pipeline.make_room()) throw;
    return make();
  }
}

void report_bad_file(const score_result& result, scan_tally& tally, dialogue_streams& io, scan_pipeline& pipeline) {
  made_with_room(pipeline, [&result, &io] { assign_quoted_form(io.quoted_path, result.narrow_path); });
  io.out << io.quoted_path << '\n' << bad_file_text;
  require_output_written(io);
  ++tally.bad_files;
  if (++tally.page_count > page_limit) {
    if (io.clears_console) {
      flush_output(io);
      io.clear_console();
    }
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

// The system's words for why a file could not be opened or read, where it said; ours where it did
// not (an opened file that is no regular file).
std::string failure_message(const score_result& result) {
  if (result.failure) return one_line(result.failure.message());
  return result.opened ? "a read of the file failed" : "the file is not a regular file";
}

// One scored file, counted and reported; false when it could not be opened or read, which ends
// the run (files after it may have been read, never reported).
bool report_file(const score_result& result, scan_tally& tally, dialogue_streams& io, scan_pipeline& pipeline) {
  if (!result.opened || result.read_failed) {
    const std::string shown = made_with_room(pipeline, [&result] { return shown_form(result.narrow_path); });
    if (io.is_json()) {
      io.out << made_with_room(pipeline, [&result] {
        return json_failure_line({.error = result.opened ? "cannot read" : "cannot open",
                                  .operation = result.opened ? "read" : "open",
                                  .narrow_path = result.narrow_path,
                                  .message = failure_message(result),
                                  .code = result.failure});
      });
    }
    err_after_flushing_out(io) << (result.opened ? cannot_read_text : cannot_open_text) << shown << '\n';
    io.failure_described = (result.opened ? "read " : "open ") + quoted_form(result.narrow_path);
    return false;
  }
  ++tally.files_scanned;
  if (io.is_json()) {
    io.out << made_with_room(pipeline, [&result] { return json_file_line(result); });
    require_output_written(io);
    if (result.is_bad) ++tally.bad_files;
    return true;
  }
  write_marker(tally.files_scanned, io);
  if (io.flush_after_marker) io.out.flush();
  require_output_written(io);
  if (result.is_bad) report_bad_file(result, tally, io, pipeline);
  return true;
}

// "operation "path": message", the path left out when the error concerns none.
void report_raised_error(const filesystem_operation_error& error, dialogue_streams& io) {
  std::string line = error.operation();
  if (!error.failed_path().empty()) line += ' ' + quoted_native_form(error.failed_path());
  const std::string message = one_line(error.code().message());
  if (io.is_json()) {
    io.out << json_failure_line(
        {.error = "file system", .operation = error.operation(), .path = error.failed_path(), .message = message,
         .code = error.code()});
  }
  err_after_flushing_out(io) << line << ": " << message << '\n';
  io.failure_described = line;
}

// ""text": message", naming the path or the folder text that has no form in the other path form.
void report_conversion_error(const path_conversion_error& error, dialogue_streams& io) {
  const std::string shown = error.native_text().empty() ? quoted_form(error.narrow_text())
                                                        : quoted_native_form(error.native_text());
  const std::string message = one_line(error.code().message());
  if (io.is_json()) {
    io.out << json_failure_line({.error = "no form in the code page",
                                 .narrow_path = error.narrow_text(),
                                 .path = error.native_text(),
                                 .message = message,
                                 .code = error.code()});
  }
  err_after_flushing_out(io) << shown << ": " << message << '\n';
  io.failure_described = shown;
}

// The failure being handled, reported on its line (and as an object in JSON); the status it
// gives. Raises it on where it is not one a scan can go on after (memory, standard output).
int report_failure_met(dialogue_streams& io) {
  try {
    throw;
  } catch (const output_failure&) {
    throw;
  } catch (const filesystem_operation_error& error) {
    report_raised_error(error, io);
  } catch (const path_conversion_error& error) {
    report_conversion_error(error, io);
  } catch (const std::system_error& error) {
    if (io.is_json()) io.out << json_failure_line({.error = "system", .message = one_line(error.what())});
    err_after_flushing_out(io) << one_line(error.what()) << '\n';
    io.failure_described = one_line(error.what());
  }
  return system_failure_status;
}

// The patterns of --exclude in native form; one with no such form raises, as a folder text would.
excluded_entries excluded_patterns(const run_options& options) {
  std::vector<native_path> patterns;
  for (const std::string& pattern : options.excluded) patterns.push_back(narrow_to_native(pattern));
  return {patterns, options.ignore_case ? pattern_case::ascii_ignored : pattern_case::exact};
}

void count_failure(scan_tally& tally, int status, const dialogue_streams& io) {
  if (tally.failures == 0) tally.first_failure = io.failure_described;
  ++tally.failures;
  tally.worst_failure_status = std::max(tally.worst_failure_status, status);
}

// The folder of a file's narrow path, as the progress line shows it: the path without its name.
std::string shown_folder_of(std::string_view narrow_path) {
#if defined(_WIN32)
  const std::string_view name = path_syntax::windows::file_name(narrow_path);
#else
  const std::string_view name = path_syntax::posix::file_name(narrow_path);
#endif
  return shown_form(narrow_path.substr(0, narrow_path.size() - name.size()));
}

void update_progress(const scan_tally& tally, const score_result& result, dialogue_streams& io) {
  const progress_line::clock::time_point now = progress_line::clock::now();
  if (!io.progress->is_due(now)) return;
  io.progress->draw({tally.files_scanned, tally.bad_files, tally.failures}, shown_folder_of(result.narrow_path), now);
}

// Every selected file reported in walk order, whichever way it was read; false at a file that
// could not be opened or read, which ends the run (files after it may have been read, never
// reported). With --keep-going, every failure is reported and counted, and the scan goes on.
// What is reported is reported holding the tally, so that an interrupt comes between two files;
// once an interrupt has written the run's last lines, nothing more is (the process is ending).
bool scan_tree(const native_path& target_folder, run_tally& shared, dialogue_streams& io) {
  const selection_rules rules{.ignore_case = io.options.ignore_case,
                              .excluded = excluded_patterns(io.options),
                              .one_file_system = io.options.one_file_system,
                              .keep_going = io.options.keep_going};
  scan_pipeline pipeline(target_folder, io.policy, rules);
  for (;;) {
    const score_result* result = nullptr;
    try {
      result = pipeline.next_scored();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      if (!io.options.keep_going) throw;
      const holding tally_held(shared.mutex);
      if (shared.last_lines_written) return true;
      count_failure(shared.tally, report_failure_met(io), io);
      continue;
    }
    if (result == nullptr) return true;
    const holding tally_held(shared.mutex);
    if (shared.last_lines_written) return true;
    const bool reported = report_file(*result, shared.tally, io, pipeline);
    if (io.progress) update_progress(shared.tally, *result, io);
    if (reported) continue;
    if (!io.options.keep_going) return false;
    count_failure(shared.tally, cannot_scan_status, io);
  }
}

// With --keep-going, what the run went past, said once at its end.
void report_failures_gone_past(const scan_tally& tally, dialogue_streams& io) {
  if (tally.failures == 0) return;
  err_after_flushing_out(io) << program_prefix_text << tally.failures
                             << (tally.failures == 1 ? " failure" : " failures") << " gone past (the first: "
                             << tally.first_failure << ")\n";
}

void write_summary(const scan_tally& tally, const dialogue_streams& io) {
  const std::int64_t good_files = tally.files_scanned - tally.bad_files;
  io.out << tally.files_scanned << total_files_text << tally.bad_files << bad_total_text
         << good_files << good_total_text;
  if (!io.options.no_wait) io.out << closing_prompt_text;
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

// The status of a scan that went to its end.
int completed_status(const scan_tally& tally, const run_options& options) {
  if (tally.worst_failure_status != complete_run_status) return tally.worst_failure_status;
  return options.fail_on_bad && tally.bad_files > 0 ? bad_files_found_status : complete_run_status;
}

// The plain dialogue, with what the options change of it.
int scan_in_dialogue(const command_line& line, dialogue_streams& io) {
  io.out << banner_text;
  const native_path target_folder = narrow_to_native(folder_text_from(line, io));
  if (!is_valid_folder(target_folder)) {
    err_after_flushing_out(io) << quoted_form(native_to_narrow(target_folder)) << invalid_folder_text;
    return cannot_scan_status;
  }
  io.out << scan_header_text;
  require_output_written(io);

  run_tally& shared = *io.shared;
  if (!scan_tree(target_folder, shared, io)) return cannot_scan_status;

  int status = complete_run_status;
  {
    const holding tally_held(shared.mutex);
    write_summary(shared.tally, io);
    flush_output(io);
    report_failures_gone_past(shared.tally, io);
    status = completed_status(shared.tally, io.options);
  }
  if (!io.options.no_wait) skip_one_word(io.in);  // any word ends the wait, and so does the end of input
  return status;
}

// The JSON mode's last lines, written once, by the run's end or by an interrupt's: the totals on
// standard output, then what --keep-going went past on standard error.
void write_json_last_lines(run_tally& shared, dialogue_streams& io, int status, bool ended_by_failure,
                           std::string_view interrupted) REQUIRES(shared.mutex) {
  assert(!shared.last_lines_written && "the last lines are written once, by one thread");
  if (io.progress) io.progress->clear();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - io.started;
  io.out << json_totals_line({.files_scanned = shared.tally.files_scanned,
                              .bad_files = shared.tally.bad_files,
                              .failures = shared.tally.failures + (ended_by_failure ? 1 : 0),
                              .status = status,
                              .interrupted = interrupted,
                              .elapsed_seconds = elapsed.count()});
  shared.last_lines_written = true;
  if (!interrupted.empty()) shared.interrupted_status = status;
  flush_output(io);
  report_failures_gone_past(shared.tally, io);
}

// From here to the end of the JSON run an interrupt ends it between two files with the totals of
// the files reported so far, as the real process's console allows.
void end_interrupts_with_totals(dialogue_streams& io) {
  if (io.take_interrupts == nullptr) return;
  static_cast<void>(io.take_interrupts([shared = io.shared, &io](const interrupt_signal& signal) {
    const holding tally_held(shared->mutex);
    if (shared->last_lines_written) return;
    try {
      write_json_last_lines(*shared, io, signal.status, false, signal.name);
    } catch (...) {
      // Standard output failed, or memory ran out: the signal ends the process all the same.
    }
  }));
}

// Keeps the last lines of an interrupt from being written once the run is on its way out (the
// streams it would write are the run's, which end with it).
struct last_lines_done {
  run_tally& shared;
  ~last_lines_done() {
    const holding tally_held(shared.mutex);
    shared.last_lines_written = true;
  }
};

// The progress line: by default where standard error is a terminal and the records go elsewhere
// (a terminal that shows both would have the line drawn over them); on any with --progress.
void show_progress_where_asked(dialogue_streams& io) {
  const std::size_t width = error_terminal_width();
  constexpr std::size_t width_of_no_terminal = 80;
  if (io.options.progress == progress_shown::never) return;
  if (io.options.progress == progress_shown::on_a_terminal && (width == 0 || is_terminal_output())) return;
  io.progress.emplace(io.err, width == 0 ? width_of_no_terminal : width, io.started);
}

// JSON Lines: the objects alone on standard output, the totals last however the run ends; the
// lines of failures on standard error as in the dialogue.
int scan_in_json(const command_line& line, dialogue_streams& io) {
  if (!line.folder) {
    io.err << json_needs_folder_text;
    return system_failure_status;
  }
  run_tally& shared = *io.shared;
  const last_lines_done done{shared};
  show_progress_where_asked(io);  // made before the interrupts' thread starts, which wipes it
  end_interrupts_with_totals(io);
  int status = complete_run_status;
  bool ended_by_failure = true;  // the one that ended the run counts beside those gone past
  try {
    const native_path target_folder = narrow_to_native(*line.folder);
    if (!is_valid_folder(target_folder)) {
      const holding tally_held(shared.mutex);
      if (!shared.last_lines_written) {
        io.out << json_failure_line({.error = "not a directory", .narrow_path = *line.folder,
                                     .message = "the folder does not exist or is not a directory"});
        err_after_flushing_out(io) << quoted_form(*line.folder) << invalid_folder_text;
      }
      status = cannot_scan_status;
    } else if (scan_tree(target_folder, shared, io)) {
      const holding tally_held(shared.mutex);
      status = completed_status(shared.tally, io.options);
      ended_by_failure = false;
    } else {
      status = cannot_scan_status;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    const holding tally_held(shared.mutex);
    if (!shared.last_lines_written) status = report_failure_met(io);
  }
  const holding tally_held(shared.mutex);
  if (shared.last_lines_written) return shared.interrupted_status;
  write_json_last_lines(shared, io, status, ended_by_failure, {});
  return status;
}

int scan(int argument_count, const char* const argument_texts[], dialogue_streams& io) {
  forget_last_write_error();
  const command_line line = read_command_line(argument_count, argument_texts, is_help_argument);
  switch (line.asked) {
    case command_line::request::usage:
      io.out << usage_text << options_usage_text << platform_usage_text() << statuses_text << manual_reference_text();
      flush_output(io);
      return complete_run_status;
    case command_line::request::version:
      io.out << version_text;
      flush_output(io);
      return complete_run_status;
    case command_line::request::wrong:
      io.err << line.wrong_text;
      return system_failure_status;
    case command_line::request::scan:
      break;
  }
  io.options = line.options;
  return io.is_json() ? scan_in_json(line, io) : scan_in_dialogue(line, io);
}

// Standard output itself failed: it is not flushed again, and the line says why on err. A reader
// that went away is how a pipeline says it has had enough: that is no failure to tell.
void report_output_failure(std::error_code failure, const console_streams& io) {
  if (is_closed_pipe(failure)) {
    if (io.on_closed_pipe) io.on_closed_pipe();
    return;
  }
  io.err << failed_output_text << one_line(failure.message()) << '\n';
}

int run(int argument_count, const char* const argument_texts[], dialogue_streams& io) {
  try {
    return scan(argument_count, argument_texts, io);
  } catch (const output_failure& error) {
    report_output_failure(error.code(), io);
    return system_failure_status;
  } catch (const std::bad_alloc&) {
    err_after_flushing_out(io) << out_of_memory_line;
    return system_failure_status;
  } catch (...) {
    try {
      return report_failure_met(io);
    } catch (const output_failure& error) {
      report_output_failure(error.code(), io);
      return system_failure_status;
    }
  }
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
  dialogue_streams dialogue{io, {}, {}, std::chrono::steady_clock::now(), {}, std::make_shared<run_tally>(), {}, {}};
  const int status = run(argument_count, argument_texts, dialogue);
  if (!dialogue.lost_output) return status;
  report_output_failure(dialogue.lost_output, io);
  return system_failure_status;
}

}  // namespace queldrin
