// The real console behind the dialogue: whether standard output is a terminal, and clearing it.
#pragma once

namespace queldrin {

bool is_terminal_output();

// Clears the console that standard output shows; does nothing when it shows none.
void clear_real_console();

}  // namespace queldrin
