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

// Whether the descriptor's file is the device. Only descriptors that name a node under /dev are
// looked at: the others are never a terminal, and following them could wait on a slow file system.
bool descriptor_opens(const std::string& link, dev_t device) {
    std::array<char, 256> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || !std::string_view(target.data(), static_cast<std::size_t>(length)).starts_with("/dev/")) {
        return false;
    }
    struct stat node {};
    return ::stat(link.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device;
}

}  // namespace

// The kernel reports the number in its own encoding of device numbers.
bool held_as_controlling_terminal(dev_t device) {
    const unsigned long major_number = major(device);
    const unsigned long minor_number = minor(device);
    const unsigned long encoded = (minor_number & 0xffUL) | (major_number << 8) | ((minor_number & ~0xffUL) << 12);
    return any_entry("/proc", [&](const std::string& pid) {
        return is_process_id(pid) && controlling_terminal_of(pid) == encoded;
    });
}

bool open_in_another_process(dev_t device) {
    const std::string own = std::to_string(::getpid());
    return any_entry("/proc", [&](const std::string& pid) {
        if (!is_process_id(pid) || pid == own) return false;
        const std::string descriptors = "/proc/" + pid + "/fd";
        return any_entry(descriptors, [&](const std::string& fd) {
            return descriptor_opens(descriptors + "/" + fd, device);
        });
    });
}

}  // namespace qv
