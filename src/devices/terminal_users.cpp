#include "devices/terminal_users.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace qv {
namespace {

// Calls `visit` with the name of every entry of the directory; stops when it returns true.
bool any_entry(const std::string& directory, const std::function<bool(const std::string&)>& visit) {
    DIR* entries = ::opendir(directory.c_str());
    if (!entries) return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(entries);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        found = visit(name);
    }
    ::closedir(entries);
    return found;
}

bool is_process_id(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The controlling-terminal field of /proc/PID/stat, the seventh; the second field (the command)
// may hold spaces and parentheses, so counting starts after its last ')'.
std::optional<unsigned long> controlling_terminal_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    auto command_end = line.rfind(')');
    if (command_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(command_end + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    long session = 0;
    long terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal)) return std::nullopt;
    return static_cast<unsigned long>(terminal);
}

// The target of a descriptor's link, or empty.
std::string link_target(const std::string& link) {
    std::array<char, 256> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

// Whether the descriptor's file is the device. Only descriptors that name a node under /dev are
// followed: the others are never a terminal, and following them could wait on a slow file system.
bool descriptor_opens(const std::string& link, std::string_view target, dev_t device) {
    if (!target.starts_with("/dev/")) return false;
    struct stat node {};
    return ::stat(link.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device;
}

// The number of a pseudo-terminal's slave device (its /dev/pts/N), if it is one.
std::optional<unsigned> pseudo_terminal_index(dev_t device) {
    constexpr unsigned kFirstSlaveMajor = 136;  // the kernel's UNIX98 slave majors: 136 to 143
    constexpr unsigned kSlaveMajors = 8;
    constexpr unsigned kMinorsPerMajor = 256;
    const unsigned major_number = major(device);
    if (major_number < kFirstSlaveMajor || major_number >= kFirstSlaveMajor + kSlaveMajors) return std::nullopt;
    return (major_number - kFirstSlaveMajor) * kMinorsPerMajor + minor(device);
}

// Whether the descriptor is the master of the pseudo-terminal with the index: its fdinfo names it.
bool is_master_of(const std::string& pid, const std::string& fd, std::string_view target, unsigned index) {
    if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") return false;
    std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
        constexpr std::string_view kField = "tty-index:";
        if (!line.starts_with(kField)) continue;
        std::istringstream value(line.substr(kField.size()));
        unsigned named = 0;
        return (value >> named) && named == index;
    }
    return false;
}

// Whether the process has the device open other than as the pseudo-terminal's maker. The process
// that made a pseudo-terminal holds its master and may keep the slave open too, as a virtual
// serial pair does: that process is the board at the other end of the line, not another program
// using the port.
bool opens_as_a_user(const std::string& pid, dev_t device, std::optional<unsigned> index) {
    const std::string descriptors = "/proc/" + pid + "/fd";
    bool opens_port = false;
    bool is_other_end = false;
    any_entry(descriptors, [&](const std::string& fd) {
        const std::string link = descriptors + "/" + fd;
        const std::string target = link_target(link);
        if (index && is_master_of(pid, fd, target, *index)) is_other_end = true;
        else if (descriptor_opens(link, target, device)) opens_port = true;
        return is_other_end;
    });
    return opens_port && !is_other_end;
}

// The kernel reports a controlling terminal in its own encoding of device numbers.
unsigned long kernel_encoding(dev_t device) {
    const unsigned long major_number = major(device);
    const unsigned long minor_number = minor(device);
    return (minor_number & 0xffUL) | (major_number << 8) | ((minor_number & ~0xffUL) << 12);
}

}  // namespace

// One walk through /proc; it stops at a controlling process, which outranks a plain open.
TerminalUse terminal_use(const struct stat& port) {
    const dev_t device = port.st_rdev;
    const std::string own = std::to_string(::getpid());
    const unsigned long encoded = kernel_encoding(device);
    const auto index = pseudo_terminal_index(device);
    bool open_elsewhere = false;
    const bool controlling = any_entry("/proc", [&](const std::string& pid) {
        if (!is_process_id(pid)) return false;
        if (controlling_terminal_of(pid) == encoded) return true;
        if (!open_elsewhere && pid != own) open_elsewhere = opens_as_a_user(pid, device, index);
        return false;
    });
    if (controlling) return TerminalUse::controlling_terminal;
    return open_elsewhere ? TerminalUse::open_elsewhere : TerminalUse::free;
}

}  // namespace qv
