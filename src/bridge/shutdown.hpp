#pragma once
// The helper's exit order. First, while the runtime still runs, stop_device_work() ends the serial
// work and parks the held boards, so that nothing keeps moving once the helper is gone.
// The process-wide records are function-local statics, destroyed only
// after main returns, while the runtime whose queues, timers and tasks they hold is destroyed
// before that. So the records are emptied in between: the runtime stops and its workers join,
// then release_runtime_objects() runs, and only then is the runtime destroyed (taking the
// coroutines that never finished with it). What remains in the records afterwards is plain data.

namespace qv {

// Closes the serial lane and parks every held board. Call it before the runtime stops.
void stop_device_work();

// Empties GAME_LINK, TCODE_STATE, HANDY_STATE and ACTIVE_WS of the queue senders and task handles
// they hold, and the servers' switch locks and the serial boards' turns of their waiting coroutines. Call it once the runtime's
// workers have stopped and before the runtime is destroyed.
void release_runtime_objects();

}  // namespace qv
