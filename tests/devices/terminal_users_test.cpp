/*
 * Checks how terminal_use classifies a pseudo-terminal's node when other programs hold it in
 * different ways. Each row names a TerminalHolder mode (or none), the devpts instance to use, and
 * the expected TerminalUse. The test opens its own terminal, keeps an O_NOCTTY descriptor of its
 * own on it, lets the holder take the port, then stats the resulting port path and compares the
 * classification. Rows with Instance::another expect free, because a terminal of another devpts
 * instance with the same number is a different terminal. The gone_node row first creates fresh
 * terminals until one reuses the number of the terminal the holder left behind.
 */
#include "devices/terminal_users.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/terminal_holder.hpp"

namespace qv {
namespace {

using test::TerminalHolder;

// A pseudo-terminal of this process's own, its slave closed, as a fake board's.
class OwnTerminal {
public:
    // If openpty fails, master_ stays -1 and name_ stays empty, and the test asserts on the empty
    // name. The slave is closed at once, so only the master end stays held by this process.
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

// Returns nothing when stat fails, for example when the path no longer exists.
std::optional<struct stat> node_of(const std::string& name) {
    struct stat node {};
    if (::stat(name.c_str(), &node) != 0) return std::nullopt;
    return node;
}

// N of /dev/pts/N.
int terminal_number(const std::string& name) { return std::stoi(name.substr(name.rfind('/') + 1)); }

// instance defaults to the_ports, so only the container rows need to name another instance.
struct HolderRow {
    const char* label;
    std::optional<TerminalHolder::As> holder;  // none: only this process has the port open
    TerminalUse use;
    TerminalHolder::Instance instance = TerminalHolder::Instance::the_ports;
};

// Makes gtest print a row by its label rather than as raw bytes.
void PrintTo(const HolderRow& row, std::ostream* out) { *out << row.label; }

}  // namespace

// Lives in qv so argument-dependent lookup finds it for EXPECT_EQ failure messages; any value
// other than free and open_elsewhere prints as controlling_terminal.
void PrintTo(TerminalUse use, std::ostream* out) {
    const bool elsewhere = use == TerminalUse::open_elsewhere;
    *out << (use == TerminalUse::free ? "free" : elsewhere ? "open_elsewhere" : "controlling_terminal");
}

namespace {

class TerminalUsers : public ::testing::TestWithParam<HolderRow> {};

TEST_P(TerminalUsers, SeesTheProgramsThatUseThePort) {
    const HolderRow& row = GetParam();
    OwnTerminal own;
    ASSERT_FALSE(own.name().empty());
    std::optional<TerminalHolder> holder;
    std::string port = own.name();
    const int own_descriptor = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // never counts
    ASSERT_GE(own_descriptor, 0);
    // A new terminal takes the lowest free number: soon a gone terminal's. Programs beside the test
    // (other suites) make terminals too and may take the number first; then another gone terminal
    // is tried. The terminals made on the way keep their numbers, so each try gets further.
    std::vector<std::unique_ptr<OwnTerminal>> reusing;
    // Only gone_node needs a reused number, so for every other row reused starts true and the loop
    // below runs once; with no holder it never runs, and port stays this process's own terminal.
    const bool reuses = row.holder == TerminalHolder::As::gone_node;
    bool reused = !reuses;
    // For gone_node, up to 20 holders are tried, one after another, until a new terminal takes a
    // gone one's number.
    for (int attempt = 0; attempt < 20 && row.holder && (attempt == 0 || !reused); ++attempt) {
        // emplace destroys the previous attempt's holder before building the next.
        holder.emplace(*row.holder, own.name(), row.instance);
        if (holder->unsupported()) GTEST_SKIP() << "refused here: a devpts instance of its own, or /dev/pts/ptmx";
        ASSERT_TRUE(holder->holding());
        port = holder->name();
        // Example: with port /dev/pts/7, terminals /dev/pts/5 and /dev/pts/6 are kept and the loop
        // goes on; /dev/pts/7 ends it with reused set; /dev/pts/8 means another program took 7, so
        // the outer loop tries again.
        while (reuses && !reused && reusing.size() < 1024) {
            const std::string made = reusing.emplace_back(std::make_unique<OwnTerminal>())->name();
            ASSERT_FALSE(made.empty());
            reused = made == port;
            if (terminal_number(made) > terminal_number(port)) break;  // taken by another program
        }
    }
    // Reached with reused still false only when every attempt lost its number to another program.
    ASSERT_TRUE(reused) << "no new terminal took a gone one's number";
    const auto node = node_of(port);
    ASSERT_TRUE(node);
    EXPECT_EQ(terminal_use(*node), row.use);
    ::close(own_descriptor);
}

using As = TerminalHolder::As;
constexpr auto kContainer = TerminalHolder::Instance::another;

INSTANTIATE_TEST_SUITE_P(
    Holders, TerminalUsers,
    ::testing::Values(HolderRow{"only_this_process", std::nullopt, TerminalUse::free},
                      HolderRow{"serial_monitor", As::plain_open, TerminalUse::open_elsewhere},
                      HolderRow{"shell", As::controlling_terminal, TerminalUse::controlling_terminal},
                      HolderRow{"program_that_closed_its_terminal", As::session_only,
                                TerminalUse::controlling_terminal},
                      HolderRow{"board_simulator", As::maker, TerminalUse::free},
                      HolderRow{"virtual_serial_pair", As::maker_keeping_slave, TerminalUse::free},
                      HolderRow{"virtual_serial_pair_from_the_instances_ptmx", As::pair_from_instance_ptmx,
                                TerminalUse::free},
                      HolderRow{"path_descriptor", As::path_only, TerminalUse::free},
                      HolderRow{"path_descriptor_on_a_gone_terminal_of_the_number", As::gone_node, TerminalUse::free},
                      // Another devpts instance's terminal with the same number is another terminal.
                      HolderRow{"serial_monitor_in_a_container", As::plain_open, TerminalUse::free, kContainer},
                      HolderRow{"shell_in_a_container", As::controlling_terminal, TerminalUse::free, kContainer},
                      HolderRow{"program_in_a_container_that_closed_its_terminal", As::session_only,
                                TerminalUse::free, kContainer},
                      HolderRow{"serial_monitor_holding_a_container_terminals_master", As::beside_foreign_master,
                                TerminalUse::open_elsewhere},
                      HolderRow{"serial_monitor_holding_a_master_from_a_containers_ptmx",
                                As::beside_foreign_instance_ptmx_master, TerminalUse::open_elsewhere}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qv
