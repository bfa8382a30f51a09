// The real console behind the dialogue: whether standard output is a terminal, and clearing it.
#pragma once

namespace queldrin {

// Readies the process's console streams before the run: a failed write must not end the run.
void prepare_console_streams();

bool is_terminal_output();

// Clears the console that standard output shows; does nothing when it shows none.
void clear_real_console();

}  // namespace queldrin
