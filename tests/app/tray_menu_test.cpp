/*
 * Tests the tray menu model. build_tray_menu_items lays out seven entries from LAN mode and an
 * optional newer release version, and number_tray_menu gives each entry a number by comparing with
 * the menu shown before. tray_action_for maps ids to actions, while release_url_allowed and
 * open_release_download gate update downloads on the releases origin. The numbering tests thread
 * one next_number counter through successive rebuilds, which is how the no-reuse rule is seen.
 * LogCapture collects log lines so that the refusal message can be checked.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/release_settings.hpp"
#include "core/constants.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

// The expected LAN text and the expected id and text of the release entry for one state.
struct MenuRow {
    std::string name;
    bool lan_mode;
    std::optional<std::string> latest_version;
    std::string lan_text;
    std::string release_id;
    std::string release_text;
};

class TrayMenuItemsTest : public ::testing::TestWithParam<MenuRow> {};

TEST_P(TrayMenuItemsTest, SevenEntriesInDisplayOrder) {
    const MenuRow& row = GetParam();
    const auto items = build_tray_menu_items(row.lan_mode, row.latest_version);
    // Only the LAN and release entries vary; the LAN entry is never enabled, and separators have
    // empty id and text and are disabled.
    const std::vector<TrayMenuEntry> expected = {
        {false, "open", "Open status", true},
        {false, "visit", "Open Quorvalink in browser", true},
        {true, "", "", false},
        {false, "lan", row.lan_text, false},
        {false, row.release_id, row.release_text, true},
        {true, "", "", false},
        {false, "quit", "Quit", true},
    };
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].separator, expected[i].separator) << i;
        EXPECT_EQ(items[i].id, expected[i].id) << i;
        EXPECT_EQ(items[i].text, expected[i].text) << i;
        EXPECT_EQ(items[i].enabled, expected[i].enabled) << i;
    }
}

// With no known release the entry offers a check naming this build's version; with one it offers
// an install naming that version after a v.
INSTANTIATE_TEST_SUITE_P(
    States, TrayMenuItemsTest,
    ::testing::Values(
        MenuRow{"NothingKnown", false, std::nullopt, "LAN mode: OFF", "update_check",
                "Check for updates (v" + std::string(APP_VERSION) + " current)"},
        MenuRow{"LanOn", true, std::nullopt, "LAN mode: ON", "update_check",
                "Check for updates (v" + std::string(APP_VERSION) + " current)"},
        MenuRow{"NewerRelease", false, "0.2.21", "LAN mode: OFF", "update_install", "Update to v0.2.21"},
        // The manifest's text is shown as it came, not normalised.
        MenuRow{"VersionTextAsGiven", true, "+1.02.3", "LAN mode: ON", "update_install", "Update to v+1.02.3"}),
    [](const auto& info) { return info.param.name; });

TEST(TrayMenuVersionTest, CheckItemNamesThisBuildsVersion) {
    // Pins the build constant so the exact text below stays valid; the test must change when the
    // version does.
    EXPECT_EQ(APP_VERSION, "0.2.20");
    EXPECT_EQ(build_tray_menu_items(false, std::nullopt)[4].text, "Check for updates (v0.2.20 current)");
}

struct RenumberRow {
    std::string name;
    bool lan_mode;
    std::optional<std::string> latest_version;
    std::vector<int> numbers;
    int next_number;
};

class TrayMenuNumbersTest : public ::testing::TestWithParam<RenumberRow> {};

// The menu a host has shown holds 1-7 (LAN off, no release known): what stays keeps its number, so
// that a host can keep an open menu; what changed gets a number never used before.
TEST_P(TrayMenuNumbersTest, EntriesThatStayKeepTheirNumbers) {
    const RenumberRow& row = GetParam();
    // Numbering from an empty shown menu gives the seven entries 1 to 7 and leaves next_number at
    // 8.
    int next_number = 1;
    const auto shown = number_tray_menu({}, build_tray_menu_items(false, std::nullopt), next_number);
    ASSERT_EQ(next_number, 8);
    const auto items = build_tray_menu_items(row.lan_mode, row.latest_version);
    const auto rebuilt = number_tray_menu(shown, items, next_number);
    ASSERT_EQ(rebuilt.size(), items.size());
    std::vector<int> numbers;
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        EXPECT_EQ(rebuilt[i].entry, items[i]) << i;
        numbers.push_back(rebuilt[i].number);
    }
    EXPECT_EQ(numbers, row.numbers);
    EXPECT_EQ(next_number, row.next_number);
}

// In NewerRelease only the release entry changes, so it takes 8 and the counter ends at 9. In
// LanAndRelease the LAN entry keeps its id but its text changes, so it also counts as new: LAN
// gets 8 and release 9.
INSTANTIATE_TEST_SUITE_P(
    Rebuilds, TrayMenuNumbersTest,
    ::testing::Values(RenumberRow{"Unchanged", false, std::nullopt, {1, 2, 3, 4, 5, 6, 7}, 8},
                      RenumberRow{"NewerRelease", false, "0.2.21", {1, 2, 3, 4, 8, 6, 7}, 9},
                      RenumberRow{"LanAndRelease", true, "0.2.21", {1, 2, 3, 8, 9, 6, 7}, 10}),
    [](const auto& info) { return info.param.name; });

TEST(TrayMenuNumberHistoryTest, ANumberIsNeverHandedOutTwice) {
    int next_number = 1;
    auto shown = number_tray_menu({}, build_tray_menu_items(false, std::nullopt), next_number);
    // The release entry becomes update_install and takes 8, moving next_number to 9, so the return
    // below can only get 9.
    shown = number_tray_menu(shown, build_tray_menu_items(false, "0.2.21"), next_number);
    // Back to the menu of the start: its release item comes under a new number, not its old 5.
    shown = number_tray_menu(shown, build_tray_menu_items(false, std::nullopt), next_number);
    EXPECT_EQ(shown[4].number, 9);
    EXPECT_EQ(shown[4].entry.id, "update_check");
    // The two separators are alike: each keeps its own place.
    EXPECT_EQ(shown[2].number, 3);
    EXPECT_EQ(shown[5].number, 6);
}

TEST(TrayActionTest, IdsMatchExactly) {
    // Matching is exact: other case, a trailing blank, a prefix and separator ids give none, as
    // does lan, which has no action.
    const std::pair<std::string, TrayAction> rows[] = {
        {"open", TrayAction::open},
        {"visit", TrayAction::visit},
        {"update_check", TrayAction::update_check},
        {"update_install", TrayAction::update_install},
        {"quit", TrayAction::quit},
        {"lan", TrayAction::none},
        {"", TrayAction::none},
        {"Open", TrayAction::none},
        {"QUIT", TrayAction::none},
        {"quit ", TrayAction::none},
        {"update", TrayAction::none},
        {"separator", TrayAction::none},
    };
    for (const auto& [id, action] : rows) {
        EXPECT_EQ(tray_action_for(id), action) << '"' << id << '"';
    }
    // A five-character string ending in NUL must not match, so the whole length is compared rather
    // than stopping at the NUL.
    EXPECT_EQ(tray_action_for(std::string("quit\0", 5)), TrayAction::none);
}

TEST(ReleaseUrlTest, OnlyBelowTheReleasesOrigin) {
    const std::string origin(RELEASES_ORIGIN);
    std::string plain_http = origin;
    plain_http.replace(0, plain_http.find("://"), "http");
    std::string other_case = origin;
    for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A slash must follow the origin directly; the bare origin, a port, a query, another case or
    // scheme, a shorter origin and a longer host are refused, while a double slash still counts as
    // below the origin.
    const std::pair<std::string, bool> rows[] = {
        {origin + "/", true},
        {origin + "/helper/0.2.21/setup.exe", true},
        {origin + "//x", true},
        {origin, false},
        {origin + ".evil.example/setup.exe", false},
        {origin + ":443/setup.exe", false},
        {origin + "?x=/", false},
        {other_case + "/setup.exe", false},
        {plain_http + "/setup.exe", false},
        {origin.substr(0, origin.size() - 1) + "/", false},
        {"https://example.com/setup.exe", false},
        {"", false},
    };
    for (const auto& [url, allowed] : rows) {
        EXPECT_EQ(release_url_allowed(url), allowed) << url;
    }
}

TEST(ReleaseDownloadTest, OpensOnlyAStoredUrlBelowTheOriginAndLogsARefusal) {
    const std::string origin(RELEASES_ORIGIN);
    struct Row {
        std::optional<std::string> stored;
        bool opened;
    };
    const Row rows[] = {
        {origin + "/download/linux", true},
        {std::nullopt, false},
        {origin, false},
        {"https://elsewhere.example/download", false},
        {"https://elsewhere.example/download\nforged line", false},
    };
    // A fresh LogCapture per row keeps one row's lines out of the next row's check.
    for (const auto& [stored, opened] : rows) {
        LogCapture capture;
        std::vector<std::string> browser;
        open_release_download(stored, [&](std::string_view url) { browser.emplace_back(url); });
        const auto lines = capture.lines();
        if (opened) {
            EXPECT_EQ(browser, std::vector<std::string>{*stored});
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_TRUE(browser.empty()) << stored.value_or("(none)");
            // A refusal is logged on one line, the URL's own line breaks escaped; no URL, no line.
            ASSERT_EQ(lines.size(), stored ? 1u : 0u) << stored.value_or("(none)");
            if (stored) {
                // The message is matched up to the scheme, so the refused URL is logged right
                // after the prefix.
                EXPECT_NE(lines[0].find("[update] refusing to open off-host download URL: https://"), std::string::npos);
                EXPECT_EQ(lines[0].find('\n'), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace qv
