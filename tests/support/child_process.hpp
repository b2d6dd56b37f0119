#pragma once
// Starts a program with an environment of the test's choosing and reads its standard output and
// standard error through pipes. The destructor ends the child (SIGTERM, then SIGKILL after a
// grace period) if the test has not, and only ever signals its own child's pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

class ChildProcess {
public:
    // `env` holds "NAME=value" entries; nothing else is inherited. `args` follow the program's name.
    ChildProcess(const std::string& program, const std::vector<std::string>& env,
                 const std::vector<std::string>& args = {}) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        // Built before fork: the child may only make async-signal-safe calls.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (pid_ < 0) pid_ = 0;
    }

    ~ChildProcess() {
        if (pid_ > 0 && !stop(SIGTERM, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }  // 0 once it has ended

    // Reads until standard output holds `needle` (true) or the time is over (false).
    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find(needle) == std::string::npos) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0) || (out_fd_ < 0 && err_fd_ < 0)) return false;
            drain(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
        return true;
    }

    // Everything the child wrote so far.
    const std::string& stdout_text() {
        drain(std::chrono::milliseconds(0));
        return out_;
    }
    const std::string& stderr_text() {
        drain(std::chrono::milliseconds(0));
        return err_;
    }

    // Sends `signal` and waits for the exit, reading the pipes meanwhile. The wait status, or
    // nothing when the child did not end in time.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout) {
        if (status_) return status_;
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                pid_ = 0;
                drain(std::chrono::milliseconds(0));
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            drain(std::chrono::milliseconds(20));
        }
    }

private:
    // One poll of both pipes; appends what is there. A pipe at end of stream is closed.
    void drain(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
        read_from(fds[0], out_fd_, out_);
        read_from(fds[1], err_fd_, err_);
    }

    static void read_from(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace qv::test
