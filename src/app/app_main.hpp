#pragma once
// The program: builds its application context on a thread of its own, brings up the desktop shell
// (window "main" hidden, then the set-up step) and runs its main loop until the program is told to
// exit. Returns the exit code: 0 after "Quit", 101 after a fatal start-up failure.

namespace qv {

inline constexpr unsigned long CONTEXT_THREAD_STACK_BYTES = 8UL * 1024 * 1024;
inline constexpr int FATAL_START_EXIT_CODE = 101;

int app_main(int argc, char** argv);

}  // namespace qv
