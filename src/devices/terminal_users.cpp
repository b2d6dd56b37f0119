#include "devices/terminal_users.hpp"

#include <dirent.h>
#include <fcntl.h>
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

// The terminal asked about. A real serial device is the same device under any node (a container's
// own node of it included), so its device number finds it. A pseudo-terminal is its node: each
// devpts instance (a container's /dev/pts) numbers its terminals from 0, and the same device
// number names a terminal in each instance.
struct Port {
    dev_t device;
    dev_t instance;  // of the node's file system: for a pseudo-terminal its devpts instance
    ino_t node;
    std::optional<unsigned> index;  // for a pseudo-terminal, its /dev/pts number
};

// The number of a pseudo-terminal's slave device (its /dev/pts/N), if it is one.
std::optional<unsigned> pseudo_terminal_index(dev_t device) {
    constexpr unsigned kFirstSlaveMajor = 136;  // the kernel's UNIX98 slave majors: 136 to 143
    constexpr unsigned kSlaveMajors = 8;
    constexpr unsigned kMinorsPerMajor = 256;
    const unsigned major_number = major(device);
    if (major_number < kFirstSlaveMajor || major_number >= kFirstSlaveMajor + kSlaveMajors) return std::nullopt;
    return (major_number - kFirstSlaveMajor) * kMinorsPerMajor + minor(device);
}

// The lines of /proc/PID/fdinfo/N that tell what a descriptor is.
struct DescriptorInfo {
    bool path_only = false;  // O_PATH: it opened nothing and can neither read nor write
    std::optional<unsigned> tty_index;  // of a pseudo-terminal master, its slave's number
};

DescriptorInfo descriptor_info(const std::string& pid, const std::string& fd) {
    std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
    DescriptorInfo found;
    std::string line;
    while (std::getline(info, line)) {
        constexpr std::string_view kFlags = "flags:";
        constexpr std::string_view kIndex = "tty-index:";
        if (line.starts_with(kFlags)) {
            std::istringstream value(line.substr(kFlags.size()));
            unsigned long flags = 0;
            if (value >> std::oct >> flags) found.path_only = (flags & O_PATH) != 0;
        } else if (line.starts_with(kIndex)) {
            std::istringstream value(line.substr(kIndex.size()));
            unsigned index = 0;
            if (value >> index) found.tty_index = index;
        }
    }
    return found;
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The devpts instance at /dev/pts under the process's root (in its own mount namespace), if it shows.
std::optional<dev_t> instance_under_root(const std::string& pid) {
    struct stat pts {};
    if (::stat(("/proc/" + pid + "/root/dev/pts").c_str(), &pts) != 0) return std::nullopt;
    return pts.st_dev;
}

// Whether a master descriptor (its node `master`) belongs to the port's devpts instance. An
// instance's own ptmx (/dev/pts/ptmx, where a container's /dev/ptmx often links) lies in it. The
// system's /dev/ptmx opens the instance mounted at pts beside it: a descriptor on the /dev/ptmx
// under the process's root is taken as the instance at /dev/pts under that root (a process that
// mounted another one there after opening it is not told apart). Anything else is not the port's.
bool master_in_instance(const std::string& pid, const std::string& target, const struct stat& master,
                        const Port& port) {
    if (master.st_dev == port.instance) return true;
    if (target != "/dev/ptmx") return false;
    struct stat beside {};
    if (::stat(("/proc/" + pid + "/root/dev/ptmx").c_str(), &beside) != 0 || !same_node(beside, master)) return false;
    return instance_under_root(pid) == port.instance;
}

// What one process's descriptors show about the port.
struct DescriptorUse {
    bool opens_port = false;      // a descriptor that opened the port
    bool opens_namesake = false;  // one that opened another instance's terminal of the port's number
    bool other_end = false;       // the master of the port's pseudo-terminal
};

// Only descriptors that name a node under /dev are followed: the others are never a terminal, and
// following them could wait on a slow file system. A descriptor that opened nothing (O_PATH) never
// counts, nor one on a node that is gone: its terminal went away (a closed pseudo-terminal, an
// unplugged adapter). A terminal's number is given again once nothing has it open, while a path
// descriptor may still be on the old node.
DescriptorUse descriptor_use(const std::string& pid, const Port& port) {
    const std::string descriptors = "/proc/" + pid + "/fd";
    DescriptorUse use;
    any_entry(descriptors, [&](const std::string& fd) {
        const std::string link = descriptors + "/" + fd;
        const std::string target = link_target(link);
        if (!target.starts_with("/dev/") || target.ends_with(" (deleted)")) return false;
        struct stat node {};
        if (::stat(link.c_str(), &node) != 0 || !S_ISCHR(node.st_mode) || node.st_nlink == 0) return false;
        const bool master = port.index && (target == "/dev/ptmx" || target == "/dev/pts/ptmx");
        if (node.st_rdev != port.device && !master) return false;
        const DescriptorInfo info = descriptor_info(pid, fd);
        if (info.path_only) return false;
        if (master) {
            if (info.tty_index == port.index && master_in_instance(pid, target, node, port)) use.other_end = true;
        } else if (!port.index || (node.st_dev == port.instance && node.st_ino == port.node)) {
            use.opens_port = true;
        } else {
            use.opens_namesake = true;
        }
        return false;
    });
    return use;
}

// Whether a pseudo-terminal port is the controlling terminal of a process whose controlling
// terminal has the port's device number. /proc tells only that number: it counts unless the
// process shows it is another instance's terminal of that number, by holding that one and not
// ours, or by holding neither while the devpts instance under its root is another (a program in a
// container that closed its terminal). A process that shows nothing counts.
bool controls_port(const std::string& pid, const Port& port, const DescriptorUse& use) {
    if (use.opens_port) return true;
    if (use.opens_namesake) return false;
    const auto instance = instance_under_root(pid);
    return !instance || *instance == port.instance;
}

// The kernel reports a controlling terminal in its own encoding of device numbers.
unsigned long kernel_encoding(dev_t device) {
    const unsigned long major_number = major(device);
    const unsigned long minor_number = minor(device);
    return (minor_number & 0xffUL) | (major_number << 8) | ((minor_number & ~0xffUL) << 12);
}

}  // namespace

// One walk through /proc; it stops at a controlling process, which outranks a plain open. The
// process that made a pseudo-terminal holds its master and may keep the slave open too, as a
// virtual serial pair does: that process is the board at the other end of the line, not another
// program using the port.
TerminalUse terminal_use(const struct stat& port_node) {
    const Port port{port_node.st_rdev, port_node.st_dev, port_node.st_ino, pseudo_terminal_index(port_node.st_rdev)};
    const std::string own = std::to_string(::getpid());
    const unsigned long encoded = kernel_encoding(port.device);
    bool open_elsewhere = false;
    const bool controlling = any_entry("/proc", [&](const std::string& pid) {
        if (!is_process_id(pid)) return false;
        const bool controls_number = controlling_terminal_of(pid) == encoded;
        if (controls_number && !port.index) return true;
        if (!controls_number && (open_elsewhere || pid == own)) return false;
        const DescriptorUse use = descriptor_use(pid, port);
        if (controls_number && controls_port(pid, port, use)) return true;
        if (pid != own && use.opens_port && !use.other_end) open_elsewhere = true;
        return false;
    });
    if (controlling) return TerminalUse::controlling_terminal;
    return open_elsewhere ? TerminalUse::open_elsewhere : TerminalUse::free;
}

}  // namespace qv
