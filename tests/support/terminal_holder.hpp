#pragma once
// Another process that holds a terminal until the object goes, as programs beside the helper do:
//   controlling_terminal   a shell in a terminal window (the terminal is its controlling terminal)
//   session_only           a program started from a terminal that closed its descriptors on it:
//                          the terminal is still its controlling terminal
//   plain_open             a serial monitor or a script (a plain descriptor on the port)
//   path_only              a descriptor that opens nothing (O_PATH): it can neither read nor write
//   maker                  a board simulator: it makes a pseudo-terminal and keeps only its master
//   maker_keeping_slave    a virtual serial pair: it makes one and keeps both ends open
//   pair_from_instance_ptmx  the same, made through the devpts instance's own /dev/pts/ptmx (a
//                          container's /dev/ptmx often links there)
//   gone_node              a path descriptor on a pseudo-terminal of its own that then closes: the
//                          node is gone and its number free again; name() gives the number's name
//   beside_foreign_master  a plain open of the port, by a process that also holds the master of
//                          the terminal with the port's number in a devpts instance of its own,
//                          made through the system's /dev/ptmx (which opens the instance mounted
//                          at /dev/pts beside it)
//   beside_foreign_instance_ptmx_master  the same, made through the instance's own /dev/pts/ptmx
// The makers' terminal is their own; name() gives its slave. The process keeps no descriptor of
// the test's, so what it holds is exactly what its kind holds.
//
// In another devpts instance, as in a container: the holder mounts a devpts instance of its own
// over /dev/pts in a mount namespace of its own, makes there the terminal with the number of the
// given one and keeps its master (the container's terminal window); a second process of it, the
// container's program, does what the kind does (controlling_terminal, session_only, plain_open)
// with that terminal. Making an instance needs root, and so may opening /dev/pts/ptmx (its mode is
// often 000): unsupported() tells when that was refused.

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::test {

class TerminalHolder {
public:
    enum class As {
        controlling_terminal,
        session_only,
        plain_open,
        path_only,
        maker,
        maker_keeping_slave,
        pair_from_instance_ptmx,
        gone_node,
        beside_foreign_master,
        beside_foreign_instance_ptmx_master,
    };
    enum class Instance { the_ports, another };

    explicit TerminalHolder(As as, const std::string& terminal = {}, Instance instance = Instance::the_ports) {
        const bool beside = as == As::beside_foreign_master || as == As::beside_foreign_instance_ptmx_master;
        const bool elsewhere = instance == Instance::another || beside;
        const int number = elsewhere ? number_of(terminal) : -1;
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            close_all_but(ready[1], hold_[0]);
            if (elsewhere) {
                if (beside && ::open(terminal.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
                const int master = foreign_master(
                    number, as == As::beside_foreign_instance_ptmx_master ? "/dev/pts/ptmx" : "/dev/ptmx");
                if (master < 0) ::_exit(master == kRefused ? kUnsupported : 1);
                if (!beside) {
                    const pid_t program = ::fork();
                    if (program < 0) ::_exit(1);
                    if (program > 0) {
                        ::close(ready[1]);
                        int status = 0;
                        ::waitpid(program, &status, 0);
                        ::_exit(0);
                    }
                    ::close(master);  // the name /dev/pts/N is now the instance's terminal
                }
            }
            char name[256] = {};
            if (as == As::controlling_terminal || as == As::session_only) {
                ::setsid();
                const int fd = ::open(terminal.c_str(), O_RDWR);
                if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(1);
                if (as == As::session_only) ::close(fd);
            } else if (as == As::plain_open) {
                if (::open(terminal.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
            } else if (as == As::path_only) {
                if (::open(terminal.c_str(), O_PATH) < 0) ::_exit(1);
            } else if (as == As::pair_from_instance_ptmx) {
                const int master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
                if (master < 0) ::_exit(errno == EACCES ? kUnsupported : 1);
                if (::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) ::_exit(1);
                if (::open(name, O_RDWR | O_NOCTTY) < 0) ::_exit(1);
            } else if (!beside) {
                int master = -1;
                int slave = -1;
                if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ::_exit(1);
                if (as == As::maker) ::close(slave);
                if (as == As::gone_node) {
                    if (::open(name, O_PATH) < 0) ::_exit(1);
                    ::close(slave);
                    ::close(master);
                }
            }
            (void)!::write(ready[1], name, sizeof name);
            char byte = 0;
            (void)!::read(hold_[0], &byte, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char name[256] = {};
        std::size_t got = 0;
        while (pid_ > 0 && got < sizeof name) {
            const ssize_t part = ::read(ready[0], name + got, sizeof name - got);
            if (part <= 0) break;
            got += static_cast<std::size_t>(part);
        }
        holding_ = got == sizeof name;
        name_ = name[0] != '\0' ? std::string(name) : terminal;
        ::close(ready[0]);
        if (!holding_ && pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            unsupported_ = WIFEXITED(status) && WEXITSTATUS(status) == kUnsupported;
            pid_ = -1;
        }
    }
    ~TerminalHolder() {
        ::close(hold_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    TerminalHolder(const TerminalHolder&) = delete;
    TerminalHolder& operator=(const TerminalHolder&) = delete;

    bool holding() const { return holding_; }
    bool unsupported() const { return unsupported_; }  // what the kind needs was refused here
    const std::string& name() const { return name_; }

private:
    static constexpr int kUnsupported = 2;
    static constexpr int kRefused = -2;

    static int number_of(const std::string& terminal) {
        constexpr std::string_view kPrefix = "/dev/pts/";
        return terminal.starts_with(kPrefix) ? std::atoi(terminal.c_str() + kPrefix.size()) : -1;
    }

    // In a mount namespace of the calling process's own, a devpts instance over /dev/pts and in it
    // the master of the terminal with the number; kRefused when no instance may be made.
    static int foreign_master(int number, const char* ptmx) {
        if (number < 0) return -1;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
            return kRefused;
        }
        for (int made = 0; made <= number; ++made) {  // a new instance numbers its terminals from 0
            const int master = ::open(ptmx, O_RDWR | O_NOCTTY);
            int index = -1;
            if (master < 0 || ::ioctl(master, TIOCGPTN, &index) != 0) return -1;
            if (index == number) return ::unlockpt(master) == 0 ? master : -1;
        }
        return -1;
    }

    static void close_all_but(int first, int second) {
        const long last = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (last > 0 && last < 65536 ? last : 65536); ++fd) {
            if (fd != first && fd != second) ::close(fd);
        }
    }

    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
    bool unsupported_ = false;
    std::string name_;
};

}  // namespace qv::test
