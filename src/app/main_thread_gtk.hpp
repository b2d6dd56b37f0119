#pragma once
// Work that other threads hand to the main thread, where GTK lives. The caller waits until the
// work has run there; the main thread never waits for the caller. Once the main loop has ended no
// work runs any more and every waiting caller is let go.

#include <functional>

namespace qv {

// Runs `work` on the main thread and returns once it has run: true. False when the main loop has
// ended (or ends meanwhile) and the work will never run. Called on the main thread, it runs at once.
bool run_on_main_thread(std::function<void()> work);

// Called on the main thread once its loop has ended, before the threads that may wait are joined.
void end_main_thread_calls();

}  // namespace qv
