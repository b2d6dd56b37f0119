#pragma once
// Which other processes use a terminal device, read from /proc: as their controlling terminal (a
// shell in a terminal window, a login), or as an open descriptor (a serial monitor, a script).
//
// /proc shows the descriptors of the processes of the same user, and of every process to root;
// those of another user's processes are not seen.

#include <sys/types.h>

namespace qv {

bool held_as_controlling_terminal(dev_t device);

// Whether a process other than this one has a descriptor open on the character device; for a
// pseudo-terminal, other than the process at its other end (the one holding its master).
bool open_in_another_process(dev_t device);

}  // namespace qv
