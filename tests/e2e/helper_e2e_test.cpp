// The built program, started as a child with temporary home folders, driven on its fixed ports.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "lovense/quest_bridge.hpp"
#include "support/child_process.hpp"
#include "support/desktop_env.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/parsed_json.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = QV_HELPER_BINARY;
const std::string kAllowedOrigin = "http://localhost:5173";
// The prefix "[hh:mm:ss.mmmU] " is exactly 16 characters, which messages_of relies on when it
// strips it.
const std::regex kLinePrefix(R"(^\[\d\d:\d\d:\d\d\.\d\d\dU\] )");

// Any connect error, such as a refused connection, counts as nobody listening; each call uses a
// fresh io_context.
bool someone_listens_on(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

// A helper from an earlier test may still be closing its sockets.
bool fixed_ports_free() {
    // Polls every 50 ms until both fixed ports refuse connections, giving up after test::kDue.
    const auto deadline = std::chrono::steady_clock::now() + test::kDue;
    while (someone_listens_on(BRIDGE_PORT) || someone_listens_on(LOVENSE_EMULATOR_PORT)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// getline drops the final empty piece, so "a\nb\n" gives two lines, not three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Lines without their time prefix; a line without the prefix is kept whole so that it shows.
std::vector<std::string> messages_of(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        // 16 is the length of the kLinePrefix match, for example "[00:00:00.000U] ".
        out.push_back(std::regex_search(line, kLinePrefix) ? line.substr(16) : line);
    }
    return out;
}

// Exit code 0; otherwise the way it ended and its standard error, for the failure message.
::testing::AssertionResult exited_cleanly(test::ChildProcess& child, int signal) {
    // stop returns nothing when the child has not ended within kDue; only a normal exit with code
    // 0 passes, and a death by signal is reported by its number.
    const auto status = child.stop(signal, test::kDue);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (!status) {
        failure << "still running long after the signal";
    } else if (WIFEXITED(*status)) {
        failure << "exit code " << WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        failure << "ended by signal " << WTERMSIG(*status);
    }
    return failure << "\nstderr: " << child.stderr_text();
}

// Each test gets a fresh temporary root, and the child's HOME, XDG and LOCALAPPDATA point inside
// it, so the program never reads or writes the real user's folders.
class HelperE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        // All four folders exist even for the start without HOME, which lets that test check that
        // they stay empty.
        for (const auto& dir : {home(), config_home(), state_home(), local()}) fs::create_directories(dir);
        ASSERT_TRUE(fixed_ports_free()) << "ports 8765/6010 are taken by another process";
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path config_home() const { return root_.path() / "config"; }
    fs::path state_home() const { return root_.path() / "state"; }
    fs::path local() const { return root_.path() / "local"; }
    // Where the program is expected to write its config, given the environment from env().
    fs::path config_file() const { return config_home() / APP_IDENTIFIER / "helper-config.json"; }
    fs::path log_file() const { return local() / "Quorvalink" / "helper.log"; }

    // with_home=false leaves out HOME and XDG_CONFIG_HOME, so the program has no app data folder
    // to resolve; PATH is kept minimal.
    std::vector<std::string> env(bool with_home = true) const {
        std::vector<std::string> out{"PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + state_home().string(),
                                     "LOCALAPPDATA=" + local().string()};
        if (with_home) {
            out.push_back("HOME=" + home().string());
            out.push_back("XDG_CONFIG_HOME=" + config_home().string());
        }
        test::append_desktop_session(out);
        return out;
    }

    // Starts the program and waits for its last start-up line.
    std::unique_ptr<test::ChildProcess> start(bool with_home = true) {
        // EXPECT rather than ASSERT, because the function returns a value; a failed start still
        // hands back the child, and the caller's later checks then fail.
        auto child = std::make_unique<test::ChildProcess>(kBinary, env(with_home));
        EXPECT_TRUE(child->started());
        EXPECT_TRUE(child->wait_for_stdout("[helper] LAN mode", test::kDue))
            << "stdout: " << child->stdout_text() << "\nstderr: " << child->stderr_text();
        return child;
    }

    // The six start-up messages in order; only the first, the config line, differs between a first
    // run and a load.
    std::vector<std::string> start_lines(const std::string& config_line) const {
        return {config_line,
                "[helper] starting v0.2.20",
                "[helper] log file: " + log_file().string(),
                "[helper] http bridge listening on 127.0.0.1:8765",
                "[helper] lovense emulator listening on 127.0.0.1:6010",
                "[helper] LAN mode OFF, emulators are localhost-only"};
    }

    std::string token_from_file() const {
        std::smatch m;
        const std::string text = test::read_file(config_file());
        // Returns an empty string when the file has no token; callers then reject it by checking
        // for a length of 64.
        if (!std::regex_search(text, m, std::regex(R"re("token": "([0-9a-f]*)")re"))) return {};
        return m[1];
    }

    test::TempDir root_{"qv-e2e"};
};

TEST_F(HelperE2eTest, FirstStartMakesTheConfigServesBothPortsAndEndsOnSigterm) {
    auto helper = start();

    const auto stdout_lines = lines_of(helper->stdout_text());
    // Every standard output line must carry the time prefix; messages_of keeps an unprefixed line
    // whole, so it shows up in the comparison too.
    for (const auto& line : stdout_lines) EXPECT_TRUE(std::regex_search(line, kLinePrefix)) << line;
    EXPECT_EQ(messages_of(helper->stdout_text()), start_lines("[config] first run: generated a new pairing token"));
    EXPECT_EQ(helper->stderr_text(), "");

    // Five lines, owner-only, a fresh 64-hex token.
    const std::string file = test::read_file(config_file());
    std::smatch m;
    // regex_match covers the whole file, so any extra field, spacing change or trailing text
    // fails.
    ASSERT_TRUE(std::regex_match(
        file, m,
        std::regex("\\{\n  \"token\": \"([0-9a-f]{64})\",\n  \"lan_mode\": false,\n  \"debug_log_until\": 0\n\\}")))
        << file;
    const std::string token = m[1];
    struct stat info{};
    ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
    // Only the permission bits are compared; 0600 means only the owner can read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Each line reaches standard output a moment before the file.
    EXPECT_TRUE(test::eventually(
        [&] { return messages_of(test::read_file(log_file())) == messages_of(helper->stdout_text()); }))
        << test::read_file(log_file());

    // The token is accepted both as a Bearer header and as a token query parameter; without
    // either, the reply is 401 with a fixed body.
    test::HttpReply with = test::http_request(BRIDGE_PORT, "GET", "/localip", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(with.status, 200);
    EXPECT_TRUE(std::regex_match(with.body, std::regex(R"(\{"ip":"\d+\.\d+\.\d+\.\d+","lovensePort":6010\})")))
        << with.body;
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/localip?token=" + token).status, 200);
    test::HttpReply without = test::http_request(BRIDGE_PORT, "GET", "/localip");
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(without.body, "Quorvalink Helper: pairing token required");
    // /pair hands the token to the allowed web origin.
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/pair", {{"origin", kAllowedOrigin}}).body,
              R"({"token":")" + token + R"("})");

    // The bridge's preflight names the allowed origin and allows private-network access; the
    // emulator's preflight allows any origin and any header, even when no origin is sent.
    test::HttpReply bridge_preflight = test::http_request(BRIDGE_PORT, "OPTIONS", "/lan-mode", {{"origin", kAllowedOrigin}});
    EXPECT_EQ(bridge_preflight.status, 200);
    EXPECT_EQ(bridge_preflight.header("access-control-allow-origin"), kAllowedOrigin);
    EXPECT_EQ(bridge_preflight.header("access-control-allow-private-network"), "true");
    EXPECT_EQ(bridge_preflight.header("access-control-max-age"), "600");
    test::HttpReply emulator_preflight = test::http_request(LOVENSE_EMULATOR_PORT, "OPTIONS", "/command");
    EXPECT_EQ(emulator_preflight.status, 200);
    EXPECT_EQ(emulator_preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(emulator_preflight.header("access-control-allow-headers"), "*");

    EXPECT_TRUE(exited_cleanly(*helper, SIGTERM));
    // Checked after the exit to show that the listening socket was closed.
    EXPECT_FALSE(someone_listens_on(BRIDGE_PORT));
}

TEST_F(HelperE2eTest, SecondStartLoadsTheSavedToken) {
    std::string first_token;
    {
        auto first = start();
        first_token = token_from_file();
        ASSERT_EQ(first_token.size(), 64u);
        ASSERT_TRUE(exited_cleanly(*first, SIGTERM));
    }
    const std::string file_before = test::read_file(config_file());
    ASSERT_TRUE(fixed_ports_free());

    auto second = start();
    EXPECT_EQ(messages_of(second->stdout_text()), start_lines("[config] loaded helper config (lan_mode=false)"));
    // A second start must not rewrite the config file, even byte for byte.
    EXPECT_EQ(test::read_file(config_file()), file_before);
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/pair", {{"origin", kAllowedOrigin}}).body,
              R"({"token":")" + first_token + R"("})");
    EXPECT_EQ(
        test::http_request(BRIDGE_PORT, "GET", "/localip", {{"authorization", "Bearer " + first_token}}).status,
        200);

    // The log file is appended to, never truncated.
    const auto logged = messages_of(test::read_file(log_file()));
    // Two starting lines in one file show that both runs appended to the same helper.log.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "[helper] starting v0.2.20"), 2);

    EXPECT_TRUE(exited_cleanly(*second, SIGINT));
}

TEST_F(HelperE2eTest, WithoutAnAppDataFolderItServesWithAnEmptyToken) {
    auto helper = start(/*with_home=*/false);

    const std::string err = helper->stderr_text();
    // Exactly one standard error line, the app data failure, and no config lines on standard
    // output.
    EXPECT_TRUE(err.starts_with("[helper] could not resolve app data dir: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const auto messages = messages_of(helper->stdout_text());
    for (const auto& m : messages) EXPECT_FALSE(m.starts_with("[config]")) << m;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[helper] http bridge listening on 127.0.0.1:8765"),
              messages.end());

    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/pair", {{"origin", kAllowedOrigin}}).body, R"({"token":""})");
    // An empty token must not authorize, in either form, while /healthz needs no token at all.
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/localip", {{"authorization", "Bearer "}}).status, 401);
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/localip?token=").status, 401);
    EXPECT_EQ(test::http_request(BRIDGE_PORT, "GET", "/healthz").status, 200);
    EXPECT_TRUE(fs::is_empty(config_home())) << "nothing may be saved without the folder";
    EXPECT_TRUE(fs::is_empty(home()));

    EXPECT_TRUE(exited_cleanly(*helper, SIGTERM));
}

// Where a terminal would act on a byte rather than draw it: C0 controls, DEL, the C1 controls and
// the Unicode line separators in UTF-8. Nothing when the text holds none.
std::optional<std::size_t> first_control(std::string_view text) {
    // Example: for "a\xC2\x85" it returns 1, since C2 followed by 0x80 to 0x9F encodes a C1
    // control; E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return i;
        // At the last byte, next is 0, so a lone trailing C2 does not match.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return i;
        if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) return i;
    }
    return std::nullopt;
}

// The messages of the lines that GET /debug-log answers, each the first physical line of its entry.
std::vector<std::string> ring_messages(const std::string& reply_body) {
    // A reply without "lines" yields no messages; only the first physical line of each entry is
    // kept.
    const nlohmann::json reply = test::parsed(reply_body);
    std::vector<std::string> out;
    if (!reply.contains("lines")) return out;
    for (const auto& line : reply["lines"]) out.push_back(messages_of(line.get<std::string>()).at(0));
    return out;
}

::testing::AssertionResult lines_hold_no_control(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (const auto at = first_control(line)) {
            std::string shown = line;  // the failure message must not steer the terminal either
            // Only C0 bytes and DEL become '?', one byte for one, so the reported position still
            // matches the shown text.
            for (char& c : shown) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
            return ::testing::AssertionFailure() << "control byte at " << *at << " of: " << shown;
        }
    }
    return ::testing::AssertionSuccess();
}

// A web page can send each of these to port 6010; none may steer the terminal or forge a line in
// standard output, helper.log or the status window's log.
TEST_F(HelperE2eTest, ControlCharactersFromTheEmulatorReachEverySinkEscaped) {
    struct Row {
        const char* method;
        const char* target;
        std::string body;
        std::string message;
    };
    const std::vector<Row> rows{
        {"GET", "/Function?action=%1b%5b2J%1b%5b1E", "", R"([lovense] GET /Function action="\u001b[2J\u001b[1E")"},
        {"GET", "/Function?action=a%07b%0bc%0cd%08e", "", R"([lovense] GET /Function action="a\u0007b\u000bc\u000cd\u0008e")"},
        {"GET", "/Function?action=%00%09%0d%0a%7f", "", R"([lovense] GET /Function action="\u0000\t\r\n\u007f")"},
        {"GET", "/Function?action=%c2%85%c2%9b%e2%80%a8%e2%80%a9", "",
         R"([lovense] GET /Function action="\u0085\u009b\u2028\u2029")"},
        {"POST", "/command", R"({"command":"Function","action":"\u001b]0;title\u0007"})",
         R"([lovense] command=Function action="\u001b]0;title\u0007")"},
        {"POST", "/nowhere", "x\r\x1b[2Jy\x0b", R"([lovense] UNMATCHED POST /nowhere body="x\r\u001b[2Jy\u000b")"},
    };
    auto helper = start();
    const std::string token = token_from_file();
    ASSERT_EQ(token.size(), 64u);
    for (const Row& row : rows) {
        // A nonzero status only shows that a reply came back; unmatched requests may answer with
        // any status.
        EXPECT_NE(test::http_request(LOVENSE_EMULATOR_PORT, row.method, row.target, {}, row.body).status, 0) << row.target;
    }
    // A plain line after the table: once it is there, so is every line before it.
    const std::string last = R"([lovense] GET /Function action="end")";
    // The sinks are read only after this line appears, because it is logged after every row.
    EXPECT_EQ(test::http_request(LOVENSE_EMULATOR_PORT, "GET", "/Function?action=end").status, 200);
    ASSERT_TRUE(helper->wait_for_stdout(last, test::kDue)) << helper->stdout_text();
    const auto in_stdout = messages_of(helper->stdout_text());
    std::vector<std::string> in_file;
    // helper.log lags standard output, so it is read again until the end line arrives.
    EXPECT_TRUE(test::eventually([&] {
        in_file = messages_of(test::read_file(log_file()));
        return std::find(in_file.begin(), in_file.end(), last) != in_file.end();
    }));
    const test::HttpReply debug_log =
        test::http_request(BRIDGE_PORT, "GET", "/debug-log", {{"authorization", "Bearer " + token}});
    ASSERT_EQ(debug_log.status, 200) << debug_log.body;
    const std::vector<std::string> in_ring = ring_messages(debug_log.body);

    // The same checks run on all three sinks; SCOPED_TRACE names the sink in any failure.
    const std::vector<std::pair<const char*, const std::vector<std::string>*>> sinks{
        {"standard output", &in_stdout}, {"helper.log", &in_file}, {"/debug-log", &in_ring}};
    for (const auto& [name, lines] : sinks) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(lines_hold_no_control(*lines));
        for (const Row& row : rows) {
            // Exactly one copy per sink: an escaped line that was split or written twice would
            // change the count.
            EXPECT_EQ(std::count(lines->begin(), lines->end(), row.message), 1) << row.message;
        }
    }
    EXPECT_TRUE(exited_cleanly(*helper, SIGTERM));
}

// The line that would take helper.log past 16 MiB starts a new file; the full one is kept as
// helper.log.1, and standard output and the status window's log see every line as before.
TEST_F(HelperE2eTest, LogFileRollsOverAtItsBound) {
    // The log folder must exist before the prefilled file is written.
    fs::create_directories(log_file().parent_path());
    // Just under the bound: 150 bytes are left, less than the start-up lines need.
    const std::string earlier_line = "[00:00:00.000U] [earlier] " + std::string(100, 'e') + "\n";
    std::string earlier;
    while (earlier.size() + 2 * earlier_line.size() <= kLogFileLimit - 150) earlier += earlier_line;
    // The filler line is 27 fixed bytes plus the 'l's, so earlier ends at exactly kLogFileLimit -
    // 150 bytes.
    earlier += "[00:00:00.000U] [earlier] " + std::string(kLogFileLimit - 150 - earlier.size() - 27, 'l') + "\n";
    ASSERT_EQ(earlier.size(), kLogFileLimit - 150);
    test::write_file(log_file(), earlier);
    // A placeholder helper.log.1 already exists; after the roll-over it must start with earlier,
    // which shows it was replaced.
    test::write_file(fs::path(log_file()) += ".1", "[00:00:00.000U] [older] replaced by the roll-over\n");

    auto helper = start();
    const std::string token = token_from_file();
    ASSERT_EQ(token.size(), 64u);
    const auto expected = start_lines("[config] first run: generated a new pairing token");
    // (Later lines, such as the release check's, may follow.)
    const auto first_lines = [&](std::vector<std::string> lines) {
        lines.resize(std::min(lines.size(), expected.size()));
        return lines;
    };
    EXPECT_EQ(first_lines(messages_of(helper->stdout_text())), expected);
    const test::HttpReply debug_log =
        test::http_request(BRIDGE_PORT, "GET", "/debug-log", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(debug_log.status, 200) << debug_log.body;
    const std::vector<std::string> in_ring = ring_messages(debug_log.body);
    EXPECT_EQ(first_lines(in_ring), expected);
    EXPECT_TRUE(exited_cleanly(*helper, SIGTERM));

    const fs::path kept = fs::path(log_file()) += ".1";
    const std::string kept_text = test::read_file(kept);
    const std::string current_text = test::read_file(log_file());
    // Neither file may exceed the bound.
    EXPECT_LE(kept_text.size(), kLogFileLimit);
    EXPECT_LE(current_text.size(), kLogFileLimit);
    ASSERT_TRUE(kept_text.starts_with(earlier)) << "helper.log.1 is the earlier file";
    // The lines of this run continue in the new file where the full one ended, and the line that
    // went to the new file would not have fitted into the old one.
    std::vector<std::string> this_run = messages_of(kept_text.substr(earlier.size()));
    const auto in_new_file = messages_of(current_text);
    ASSERT_FALSE(in_new_file.empty());
    // The new file's first line plus its newline would have taken the kept file past the bound, so
    // it could not have gone there.
    EXPECT_GT(kept_text.size() + lines_of(current_text).front().size() + 1, kLogFileLimit);
    this_run.insert(this_run.end(), in_new_file.begin(), in_new_file.end());
    EXPECT_EQ(first_lines(this_run), expected);
}

// Stands in for the headset app: a listener on the Quest port of a loopback address of its own.
class HeadsetListener {
public:
    // A loopback address of its own keeps the listener on QUEST_TCP_PORT clear of anything bound
    // on 127.0.0.1.
    static constexpr const char* kAddress = "127.0.0.57";

    // bind and listen run only while no error has been recorded, so listening_ is true only when
    // they succeeded.
    HeadsetListener() {
        boost::system::error_code ec;
        acceptor_.open(boost::asio::ip::tcp::v4(), ec);
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind({boost::asio::ip::make_address_v4(kAddress), QUEST_TCP_PORT}, ec);
        if (!ec) acceptor_.listen(4, ec);
        listening_ = !ec;
    }
    bool listening() const { return listening_; }
    // Accepts the helper's connection in the background.
    void accept() {
        // The accept's result is ignored, and io_ runs on its own thread for at most kDue.
        acceptor_.async_accept(connection_, [](const boost::system::error_code&) {});
        thread_ = std::jthread([this] { io_.run_for(test::kDue); });
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::ip::tcp::socket connection_{io_};
    // Members are destroyed in reverse order, so thread_ joins before connection_, acceptor_ and
    // io_ go away.
    std::jthread thread_;
    bool listening_ = false;
};

// The exit path of the tray's Quit: every kind of connection is open when the signal comes, and
// the program's state records must not outlive the runtime whose queues and tasks they hold.
TEST_F(HelperE2eTest, EndsCleanlyWithEveryKindOfConnectionOpen) {
    HeadsetListener headset;
    ASSERT_TRUE(headset.listening()) << "could not listen on " << HeadsetListener::kAddress << ":" << QUEST_TCP_PORT;
    auto helper = start();
    const std::string token = token_from_file();
    ASSERT_EQ(token.size(), 64u);

    test::RawWsClient link;
    ASSERT_EQ(link.connect(BRIDGE_PORT, "/game-link?token=" + token), 101);
    const std::uint16_t buttplug_port = test::free_loopback_port();
    // Starts the helper's Buttplug server on a free port and waits for its status reply.
    ASSERT_TRUE(link.send_text(R"({"type":"enable","port":)" + std::to_string(buttplug_port) + "}"));
    ASSERT_EQ(link.read(), R"({"error":null,"listening":true,"port":)" + std::to_string(buttplug_port) +
                               R"(,"type":"server-status"})");
    const std::uint16_t tcode_port = test::free_loopback_port();
    ASSERT_TRUE(link.send_text(R"({"type":"tcode-enable","port":)" + std::to_string(tcode_port) + "}"));
    // The stop that runs before a start tells the web app first.
    std::optional<std::string> reply;
    // Messages before the tcode-status reply are skipped; a failed read ends the loop, and the
    // assertion then fails.
    do {
        reply = link.read();
    } while (reply && reply->find("tcode-status") == std::string::npos);
    ASSERT_EQ(reply, R"({"error":null,"listening":true,"port":)" + std::to_string(tcode_port) +
                         R"(,"type":"tcode-status"})");

    test::RawWsClient game;
    ASSERT_EQ(game.connect(buttplug_port, "/"), 101);
    // A full handshake, reply included, so a live Buttplug game session exists when the signal
    // comes.
    ASSERT_TRUE(game.send_text(R"([{"RequestServerInfo":{"Id":1,"ClientName":"e2e","MessageVersion":3}}])"));
    ASSERT_TRUE(game.read().has_value());

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket tcode(io);
    boost::system::error_code ec;
    tcode.connect({boost::asio::ip::make_address_v4("127.0.0.1"), tcode_port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    // One TCode line sent before waiting for the helper to log the client connection.
    boost::asio::write(tcode, boost::asio::buffer(std::string_view("L0500\n")), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(helper->wait_for_stdout("[tcode] client connected from", test::kDue));

    // The listener must be accepting before the /?ip= session, which names its address, is opened.
    headset.accept();
    test::RawWsClient quest;
    ASSERT_EQ(quest.connect(BRIDGE_PORT, std::string("/?ip=") + HeadsetListener::kAddress + "&token=" + token), 101);
    ASSERT_TRUE(helper->wait_for_stdout("[ws] session registered as ACTIVE_WS", test::kDue)) << helper->stdout_text();

    EXPECT_TRUE(exited_cleanly(*helper, SIGTERM));
    // Any standard error line during shutdown must come from the helper's own logging.
    for (const auto& line : lines_of(helper->stderr_text())) EXPECT_TRUE(line.starts_with("[helper] ")) << line;
}

}  // namespace
}  // namespace qv
