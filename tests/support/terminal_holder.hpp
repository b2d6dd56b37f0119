#pragma once
// Another process that holds a terminal until the object goes, as programs beside the helper do:
//   controlling_terminal  a shell in a terminal window (the terminal is its controlling terminal)
//   plain_open            a serial monitor or a script (a plain descriptor on the port)
//   maker                 a board simulator: it makes a pseudo-terminal and keeps only its master
//   maker_keeping_slave   a virtual serial pair: it makes one and keeps both ends open
// The makers' terminal is their own; name() gives its slave. The process keeps no descriptor of
// the test's, so what it holds is exactly what its kind holds.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qv::test {

class TerminalHolder {
public:
    enum class As { controlling_terminal, plain_open, maker, maker_keeping_slave };

    explicit TerminalHolder(As as, const std::string& terminal = {}) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            close_all_but(ready[1], hold_[0]);
            char name[256] = {};
            if (as == As::controlling_terminal) {
                ::setsid();
                const int fd = ::open(terminal.c_str(), O_RDWR);
                if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(1);
            } else if (as == As::plain_open) {
                if (::open(terminal.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
            } else {
                int master = -1;
                int slave = -1;
                if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ::_exit(1);
                if (as == As::maker) ::close(slave);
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
    }
    ~TerminalHolder() {
        ::close(hold_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    TerminalHolder(const TerminalHolder&) = delete;
    TerminalHolder& operator=(const TerminalHolder&) = delete;

    bool holding() const { return holding_; }
    const std::string& name() const { return name_; }

private:
    static void close_all_but(int first, int second) {
        const long last = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (last > 0 && last < 65536 ? last : 65536); ++fd) {
            if (fd != first && fd != second) ::close(fd);
        }
    }

    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
    std::string name_;
};

}  // namespace qv::test
