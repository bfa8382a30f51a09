// The scan controller: banner, folder choice and check, the per-file flow and tally, the bad-file
// reports and screen clears, the summary and the closing wait.
#include "app/scan.h"

#include <cstdint>
#include <istream>
#include <locale>
#include <new>
#include <ostream>
#include <system_error>

#include "scoring/read_ahead.h"
#include "scoring/score.h"
#include "walk/walk.h"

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

constexpr std::int32_t page_limit = 50;  // the console is cleared after the 51st report

struct scan_tally {
  std::int64_t files_scanned = 0;
  std::int64_t bad_files = 0;
  std::int32_t page_count = 0;
};

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void append_octal_escape(std::string& text, char c) {
  const auto byte = static_cast<unsigned char>(c);
  text.push_back('\\');
  text.push_back(static_cast<char>('0' + (byte >> 6)));
  text.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  text.push_back(static_cast<char>('0' + (byte & 7)));
}

// The characters of a quoted form, without the quotes around them.
void append_quoted_characters(std::string& quoted, std::string_view narrow_text) {
  for (const char c : narrow_text) {
    if (is_control_byte(c)) {
      append_octal_escape(quoted, c);
      continue;
    }
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
}

std::string folder_text_from(int argument_count, const char* const argument_texts[],
                             const console& io) {
  if (argument_count == 2) return argument_texts[1];
  io.out << prompt_text;
  io.out.flush();
  std::string line;
  std::getline(io.in, line);  // what was read before an end of input counts as the line
  return line;
}

// Standard output is flushed first, so that both streams read in order on one console.
std::ostream& error_stream(const console& io) {
  io.out.flush();
  return io.err;
}

void report_bad_file(const score_result& result, scan_tally& tally, const console& io) {
  io.out << quoted_form(result.narrow_path) << '\n' << bad_file_text;
  ++tally.bad_files;
  if (++tally.page_count > page_limit) {
    io.out.flush();
    io.clear_console();
    tally.page_count = 0;
  }
}

// The oldest file of the window, counted and reported; false when it could not be opened or
// read, which ends the run (files after it may have been read, never reported).
bool report_oldest(read_ahead_scorer& scorer, scan_tally& tally, const console& io) {
  const file_to_score scored = scorer.take_oldest();
  const score_result& result = scored.result;
  if (!result.opened || result.read_failed) {
    error_stream(io) << (result.opened ? cannot_read_text : cannot_open_text)
                     << shown_form(result.narrow_path) << '\n';
    return false;
  }
  ++tally.files_scanned;
  io.out << '<' << tally.files_scanned << '>';
  if (io.flush_after_marker) io.out.flush();
  if (result.is_bad) report_bad_file(result, tally, io);
  return true;
}

bool report_all(read_ahead_scorer& scorer, scan_tally& tally, const console& io) {
  while (!scorer.is_empty()) {
    if (!report_oldest(scorer, tally, io)) return false;
  }
  return true;
}

void write_summary(const scan_tally& tally, const console& io) {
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

int scan(int argument_count, const char* const argument_texts[], const console& io) {
  io.out << banner_text;
  const native_path target_folder =
      narrow_to_native(folder_text_from(argument_count, argument_texts, io));
  if (!is_valid_folder(target_folder)) {
    error_stream(io) << quoted_form(native_to_narrow(target_folder)) << invalid_folder_text;
    return handled_failure_status;
  }
  io.out << scan_header_text;

  scan_tally tally;
  read_ahead_scorer scorer(io.reader_threads);
  try {
    for (recursive_directory_iterator walk(target_folder); !walk.at_end(); walk.advance()) {
      if (!is_selected_file(walk.entry())) continue;
      if (scorer.is_full() && !report_oldest(scorer, tally, io)) return handled_failure_status;
      scorer.hand_in(prepare_file(walk.entry()));
    }
  } catch (...) {
    // The files selected before the walk failed are reported first, as they would have been
    // had each been scored as soon as it was selected; one of them may still end the run.
    if (!report_all(scorer, tally, io)) return handled_failure_status;
    throw;
  }
  if (!report_all(scorer, tally, io)) return handled_failure_status;

  write_summary(tally, io);
  io.out.flush();
  skip_one_word(io.in);  // any word ends the wait, and so does the end of input
  return complete_run_status;
}

void append_hex(std::string& text, char32_t value, int digits) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text.push_back(hex_digits[(value >> shift) & 0xF]);
}

// The quoted form of a native path that may have no narrow form: a character without one is
// written as \u and four hex digits, or \U and eight beyond the basic plane.
std::string quoted_native_form(native_view path) {
  std::string quoted = "\"";
  for_each_narrow_part(
      path,
      [&quoted](std::string_view text) { append_quoted_characters(quoted, text); },
      [&quoted](char32_t code_point) {
        const bool is_basic_plane = code_point <= 0xFFFF;
        quoted += is_basic_plane ? "\\u" : "\\U";
        append_hex(quoted, code_point, is_basic_plane ? 4 : 8);
      });
  quoted.push_back('"');
  return quoted;
}

// "operation "path": message", the path left out when the error concerns none.
void report_raised_error(const filesystem_operation_error& error, const console& io) {
  std::string line = error.operation();
  if (!error.failed_path().empty()) line += ' ' + quoted_native_form(error.failed_path());
  error_stream(io) << line << ": " << one_line(error.code().message()) << '\n';
}

// ""text": message", naming the path or the folder text that has no form in the other path form.
void report_conversion_error(const path_conversion_error& error, const console& io) {
  const std::string shown = error.native_text().empty() ? quoted_form(error.narrow_text())
                                                        : quoted_native_form(error.native_text());
  error_stream(io) << shown << ": " << one_line(error.code().message()) << '\n';
}

}  // namespace

std::string quoted_form(std::string_view narrow_text) {
  std::string quoted;
  quoted.reserve(narrow_text.size() + 2);
  quoted.push_back('"');
  append_quoted_characters(quoted, narrow_text);
  quoted.push_back('"');
  return quoted;
}

std::string shown_form(std::string_view narrow_text) {
  std::string shown;
  shown.reserve(narrow_text.size());
  for (const char c : narrow_text) {
    if (is_control_byte(c)) {
      append_octal_escape(shown, c);
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

std::string one_line(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return line;
}

int report_out_of_memory(std::ostream& out, std::ostream& err) {
  out.flush();
  err << out_of_memory_line;
  return raised_error_status;
}

int run_scanner(int argument_count, const char* const argument_texts[], const console& io) {
  try {
    return scan(argument_count, argument_texts, io);
  } catch (const filesystem_operation_error& error) {
    report_raised_error(error, io);
  } catch (const path_conversion_error& error) {
    report_conversion_error(error, io);
  } catch (const std::system_error& error) {
    error_stream(io) << one_line(error.what()) << '\n';
  } catch (const std::bad_alloc&) {
    return report_out_of_memory(io.out, io.err);
  }
  return raised_error_status;
}

}  // namespace queldrin
