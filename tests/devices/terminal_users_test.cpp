#include "devices/terminal_users.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/terminal_holder.hpp"

namespace qv {
namespace {

using test::TerminalHolder;

// A pseudo-terminal of this process's own, its slave closed, as a fake board's.
class OwnTerminal {
public:
    OwnTerminal() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        ::close(slave);
        name_ = name;
    }
    ~OwnTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    OwnTerminal(const OwnTerminal&) = delete;
    OwnTerminal& operator=(const OwnTerminal&) = delete;
    const std::string& name() const { return name_; }

private:
    int master_ = -1;
    std::string name_;
};

std::optional<struct stat> node_of(const std::string& name) {
    struct stat node {};
    if (::stat(name.c_str(), &node) != 0) return std::nullopt;
    return node;
}

struct HolderRow {
    const char* label;
    std::optional<TerminalHolder::As> holder;  // none: only this process has the port open
    TerminalUse use;
};

class TerminalUsers : public ::testing::TestWithParam<HolderRow> {};

TEST_P(TerminalUsers, SeesTheProgramsThatUseThePort) {
    OwnTerminal own;
    ASSERT_FALSE(own.name().empty());
    std::optional<TerminalHolder> holder;
    std::string port = own.name();
    const int own_descriptor = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // never counts
    ASSERT_GE(own_descriptor, 0);
    if (GetParam().holder) {
        holder.emplace(*GetParam().holder, own.name());
        ASSERT_TRUE(holder->holding());
        port = holder->name();
    }
    const auto node = node_of(port);
    ASSERT_TRUE(node);
    EXPECT_EQ(terminal_use(*node), GetParam().use);
    ::close(own_descriptor);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, TerminalUsers,
    ::testing::Values(HolderRow{"only_this_process", std::nullopt, TerminalUse::free},
                      HolderRow{"serial_monitor", TerminalHolder::As::plain_open, TerminalUse::open_elsewhere},
                      HolderRow{"shell", TerminalHolder::As::controlling_terminal, TerminalUse::controlling_terminal},
                      HolderRow{"board_simulator", TerminalHolder::As::maker, TerminalUse::free},
                      HolderRow{"virtual_serial_pair", TerminalHolder::As::maker_keeping_slave, TerminalUse::free}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qv
