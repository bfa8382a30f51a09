// SPDX-License-Identifier: Apache-2.0
// The real console behind the dialogue, per platform: whether standard output is a terminal,
// clearing it, and the platform's own forms of asking for help.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace queldrin {

// Readies the process before the run: a failed write is reported by the dialogue rather than
// ending the process by a signal, and the soft limit of open descriptors is raised to the hard one.
void prepare_process();

bool is_terminal_output();

// The columns of the terminal or console that standard error shows; 0 where it shows none.
std::size_t error_terminal_width();

// Clears the console that standard output shows; does nothing when it shows none.
void clear_real_console();

// Whether clear_real_console reaches a console (so standard output is flushed before it): on
// POSIX systems only a terminal is cleared; Windows runs "cls" whatever standard output is.
bool clear_reaches_console();

// Forgets the reason of an earlier failure, before the writes that last_write_error reports on: a
// write that fails without setting it must not be told in an earlier call's words.
void forget_last_write_error();

// Why the last write to a stream failed, read right after it: errno on POSIX systems; on Windows
// the system's own code, which the C runtime keeps beside the errno it maps it to (a pipe whose
// reader has gone is ERROR_NO_DATA there, which the runtime maps to a mere EINVAL).
std::error_code last_write_error();

// Whether a failed write's error says that the reader of the output went away: EPIPE, and on
// Windows also ERROR_NO_DATA, ERROR_BROKEN_PIPE and ERROR_PIPE_NOT_CONNECTED.
bool is_closed_pipe(std::error_code failure);

// Ends the process as a closed pipe ends a pipeline's writer: by SIGPIPE on POSIX systems; returns
// on Windows, which has no such signal.
void end_as_closed_pipe_does();

// The one argument that asks for the usage: --help, and on Windows /? too.
bool is_help_argument(std::string_view argument);

// The last line of the usage: where the whole story is told.
std::string_view manual_reference_text();

// The platform's own lines of the usage: how a folder named like an option is given.
std::string_view platform_usage_text();

}  // namespace queldrin
