#pragma once
// Which other processes use a terminal device, read from /proc: as their controlling terminal (a
// shell in a terminal window, a login), or as an open descriptor (a serial monitor, a script).
// A real serial device is found by its device number; a pseudo-terminal by its node, since each
// devpts instance (a container's /dev/pts) has its own terminals of the same numbers. A descriptor
// that opened nothing (O_PATH) and one on a node that is gone never count.
//
// /proc shows the descriptors of the processes of the same user, and of every process to root;
// those of another user's processes are not seen.

#include <sys/stat.h>

namespace qv {

enum class TerminalUse {
    free,
    controlling_terminal,  // of some process, this one included
    open_elsewhere,        // a process other than this one has a descriptor on it
};

// How processes use the terminal whose node is `port` (as stat gives it); a controlling terminal
// outranks a plain open. For a pseudo-terminal, the process at its other end (the one holding its
// master) does not count.
TerminalUse terminal_use(const struct stat& port);

}  // namespace qv
