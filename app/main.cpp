// The entry point: wires the real streams and console into one scan run.
#include <iostream>
#include <new>

#include "app/console.h"
#include "app/scan.h"

int main(int argc, char* argv[]) {
  // Readying the streams can run out of memory as well as the run itself can.
  try {
    // The dialogue flushes where it needs to; standard output is otherwise buffered in full.
    std::ios::sync_with_stdio(false);
    queldrin::prepare_console_streams();
    const queldrin::console io{std::cin, std::cout, std::cerr, queldrin::clear_real_console,
                               queldrin::is_terminal_output()};
    return queldrin::run_scanner(argc, argv, io);
  } catch (const std::bad_alloc&) {
    return queldrin::report_out_of_memory(std::cout, std::cerr);
  }
}
