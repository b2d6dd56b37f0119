#pragma once
// The lanes of the pool for blocking work. Serial port work has threads of its own, so that slow
// release fetches and other waits on system calls never hold the threads a board's commands need.
//
// A lane can be closed at exit: closures queued on it, or handed to it later, are not run.

namespace qv::http {

enum class BlockingLane { general, serial };

void close_blocking_lane(BlockingLane lane);
bool blocking_lane_closed(BlockingLane lane);
void reopen_blocking_lane_for_tests(BlockingLane lane);

}  // namespace qv::http
