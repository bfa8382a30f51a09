// SPDX-License-Identifier: Apache-2.0
// The command line: the folder alone as the plain dialogue takes it, or long options before it for
// scripts (GNU style: --name, --name=value, -- ending them); the plain run is never changed by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace queldrin {

enum class output_format { dialogue, json_lines };
enum class progress_shown { on_a_terminal, always, never };  // the JSON mode's progress line

// What the options ask of a run; a run without options has every one of them off.
struct run_options {
  bool no_wait = false;          // no closing prompt and no wait
  bool keep_going = false;       // a failure is reported and the scan goes on with the next entry
  bool one_file_system = false;  // no folder on another device than the folder given is entered
  bool fail_on_bad = false;      // a completed scan that found bad files ends with status 3
  bool ignore_case = false;      // the extension matched without regard to ASCII case
  output_format format = output_format::dialogue;
  progress_shown progress = progress_shown::on_a_terminal;
  std::vector<std::string> excluded;  // names or globs matched against each entry's own name
};

// What the command line asks for: a scan (of the folder given, or of one asked for at the prompt),
// the usage, the version, or nothing but a line on standard error saying what is wrong with it.
struct command_line {
  enum class request { scan, usage, version, wrong };
  request asked = request::scan;
  run_options options;
  std::optional<std::string> folder;  // none: asked for at the prompt
  std::string wrong_text;              // for request::wrong: the line, with its line end
};

// argument_count counts the program's own name. is_help_argument says which arguments ask for the
// usage on this platform.
command_line read_command_line(int argument_count, const char* const argument_texts[],
                               bool (*is_help_argument)(std::string_view));

// Every option with what it does, for the usage.
extern const char options_usage_text[];

}  // namespace queldrin
