// SPDX-License-Identifier: Apache-2.0
// Reading the command line. Without an option the arguments mean what the plain dialogue makes of
// them: exactly one is the folder, whatever it looks like; none, or more than one, and the folder
// is asked for. With options first, each is checked, and one folder at most may follow them.
#include "app/options.h"

#include <span>

namespace queldrin {
namespace {

constexpr std::string_view program_name = "queldrin-scanner";
constexpr std::string_view end_of_options = "--";
constexpr std::string_view version_option = "--version";

struct option_name {
  std::string_view name;
  bool takes_value;
};
constexpr option_name known_options[] = {
    {"--no-wait", false},     {"--keep-going", false}, {"--one-file-system", false}, {"--fail-on-bad", false},
    {"--ignore-case", false}, {"--format", true},      {"--exclude", true},          {"--help", false},
    {"--version", false},     {"--progress", false},   {"--no-progress", false},
};

// The option's name before any "=VALUE".
std::string_view name_of(std::string_view argument) {
  return argument.substr(0, argument.find('='));
}

// The known option an argument names, or none.
const option_name* known_option(std::string_view argument) {
  for (const option_name& known : known_options) {
    if (known.name == name_of(argument)) return &known;
  }
  return nullptr;
}

bool is_known_option(std::string_view argument) {
  return known_option(argument) != nullptr;
}

// A path pattern ends in a name: one that ends in a separator could match no entry.
bool ends_in_separator(std::string_view pattern) {
#if defined(_WIN32)
  return pattern.ends_with('/') || pattern.ends_with('\\');
#else
  return pattern.ends_with('/');
#endif
}

command_line wrong(std::string text) {
  command_line read;
  read.asked = command_line::request::wrong;
  read.wrong_text = std::string(program_name) + ": " + text + "\n" + "Try '" + std::string(program_name) +
                    " --help' for more information.\n";
  return read;
}

// Reads the options; gives how many arguments they took, or a wrong command line.
std::optional<command_line> read_options(std::span<const char* const> arguments, command_line& read,
                                         bool (*is_help_argument)(std::string_view), std::size_t& taken) {
  taken = 0;
  while (taken < arguments.size()) {
    const std::string_view argument = arguments[taken];
    if (argument == end_of_options) {
      ++taken;
      return std::nullopt;
    }
    if (is_help_argument(argument)) {
      read.asked = command_line::request::usage;
    } else if (argument == version_option) {
      if (read.asked == command_line::request::scan) read.asked = command_line::request::version;
    } else if (!argument.starts_with("--")) {
      return std::nullopt;  // the folder
    } else if (const option_name* known = known_option(argument); known == nullptr) {
      return wrong("unknown option '" + std::string(name_of(argument)) + "'");
    } else {
      const std::string_view name = known->name;
      const bool has_value = argument.size() > name.size();
      std::string_view value = has_value ? argument.substr(name.size() + 1) : std::string_view{};
      const bool takes_value = known->takes_value;
      if (!takes_value && has_value) return wrong("option '" + std::string(name) + "' takes no value");
      if (takes_value && !has_value) {
        if (taken + 1 == arguments.size()) return wrong("option '" + std::string(name) + "' needs a value");
        value = arguments[++taken];
      }
      if (name == "--no-wait") read.options.no_wait = true;
      if (name == "--keep-going") read.options.keep_going = true;
      if (name == "--one-file-system") read.options.one_file_system = true;
      if (name == "--fail-on-bad") read.options.fail_on_bad = true;
      if (name == "--ignore-case") read.options.ignore_case = true;
      if (name == "--progress") read.options.progress = progress_shown::always;
      if (name == "--no-progress") read.options.progress = progress_shown::never;
      if (name == "--exclude") {
        if (value.empty()) return wrong("option '--exclude' needs a name or pattern");
        if (ends_in_separator(value)) {
          return wrong("option '--exclude' takes no pattern ending in a separator, which matches nothing: '" +
                       std::string(value) + "'");
        }
        read.options.excluded.emplace_back(value);
      }
      if (name == "--format") {
        if (value == "json") {
          read.options.format = output_format::json_lines;
        } else if (value != "dialogue") {
          return wrong("option '--format' takes 'json' or 'dialogue', not '" + std::string(value) + "'");
        }
      }
    }
    ++taken;
  }
  return std::nullopt;
}

}  // namespace

command_line read_command_line(int argument_count, const char* const argument_texts[],
                               bool (*is_help_argument)(std::string_view)) {
  command_line read;
  const std::span<const char* const> arguments(argument_texts + 1, static_cast<std::size_t>(argument_count - 1));
  // One argument that is no option is the folder, whatever it looks like; more than one without
  // an option first, or none, and the folder is asked for: as the plain dialogue takes them.
  const bool has_options =
      !arguments.empty() && (is_help_argument(arguments[0]) || is_known_option(arguments[0]) ||
                             (arguments.size() > 1 && std::string_view(arguments[0]).starts_with("--")));
  if (!has_options) {
    if (arguments.size() == 1) read.folder = arguments[0];
    return read;
  }
  std::size_t taken = 0;
  if (std::optional<command_line> is_wrong = read_options(arguments, read, is_help_argument, taken)) return *is_wrong;
  const std::span<const char* const> folders = arguments.subspan(taken);
  if (folders.size() > 1) return wrong("one folder at most may follow the options, not " + std::to_string(folders.size()));
  if (folders.size() == 1) read.folder = folders[0];
  return read;
}

const char options_usage_text[] =
    "Options, before the folder:\n"
    "  --no-wait            no closing prompt and no wait for a word\n"
    "  --keep-going         report a file or folder that fails and go on with the next entry;\n"
    "                       the status is then the highest of the failures met\n"
    "  --one-file-system    enter no folder on another device than the folder given\n"
    "  --exclude=PATTERN    pass over every entry whose name matches PATTERN (* ? [...]), or with a\n"
    "                       /, whose path below FOLDER does (** for any folders); repeatable\n"
    "  --ignore-case        match the .exe extension and the patterns without regard to ASCII case\n"
    "  --fail-on-bad        end a complete scan that found bad files with status 3\n"
    "  --format=json        one JSON object per line: each file scanned, each failure, the totals;\n"
    "                       no markers, no clear, no prompt and no wait\n"
    "  --format=dialogue    the plain dialogue (the default)\n"
    "  --progress           with --format=json, a status line on standard error, wherever it\n"
    "                       goes (by default only on a terminal that does not show the records)\n"
    "  --no-progress        no status line\n"
    "  --help, --version    this text, or the version\n";

}  // namespace queldrin
