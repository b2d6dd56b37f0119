/*
 * Tests the bridge through which the web page asks the shell for actions. open_external_allowed
 * judges a URL, and open_external applies that judgement before calling a UrlOpener.
 * handle_page_command maps a command name and JSON argument text onto a PageReply. RecordingOpener
 * takes the browser's place, logging each URL it is handed and returning a preset outcome, so each
 * test can assert both the answer and whether the browser was reached. The tables pin the URL
 * check to the exact web app origin followed by nothing or a path, and the command handler to the
 * single name open_external.
 */
#include "app/page_command.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/constants.hpp"

namespace qv {
namespace {

// Every URL row is built from the configured origin, so the tests follow whatever origin the build
// sets.
const std::string kOrigin(WEB_APP_ORIGIN);

// Casts through unsigned char because std::toupper on a negative char value is undefined.
std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A browser that records what it was asked to open and answers with a set outcome.
struct RecordingOpener {
    // Returned by every call; nullopt means the open succeeded.
    std::optional<std::string> failure;
    std::vector<std::string> opened;

    UrlOpener opener() {
        // The lambda captures this, so the UrlOpener must not outlive the RecordingOpener that
        // made it.
        return [this](std::string_view url) {
            opened.emplace_back(url);
            return failure;
        };
    }
};

struct OpenExternalRow {
    std::string name;
    std::string url;
    bool opened;
};

std::vector<OpenExternalRow> open_external_rows() {
    std::string plain_http = kOrigin;
    plain_http.replace(0, plain_http.find("://"), "http");
    // Accepted are the origin alone or followed by a slash and a path. Refused is anything that
    // extends the host, puts a port, query or fragment right after it, changes case or scheme,
    // drops a character or adds a leading blank. So the check is an exact, case-sensitive prefix
    // that must end at a path boundary.
    return {
        {"Origin", kOrigin, true},
        {"OriginWithSlash", kOrigin + "/", true},
        {"HelpPage", kOrigin + "/help", true},
        {"DeepPathAndQuery", kOrigin + "/a/b?c=d#e", true},
        {"LongerHost", kOrigin + ".evil.example", false},
        {"LongerHostAfterSlash", kOrigin + "x/help", false},
        {"Port", kOrigin + ":443", false},
        {"Query", kOrigin + "?x=1", false},
        {"Fragment", kOrigin + "#help", false},
        {"OtherCase", upper_case(kOrigin), false},
        {"UnencryptedScheme", plain_http, false},
        {"TooShort", kOrigin.substr(0, kOrigin.size() - 1), false},
        {"Empty", "", false},
        {"LeadingBlank", " " + kOrigin, false},
        {"OtherHost", "https://example.com/", false},
    };
}

class OpenExternalTest : public ::testing::TestWithParam<OpenExternalRow> {};

TEST_P(OpenExternalTest, OpensOnlyTheWebAppOrigin) {
    const OpenExternalRow& row = GetParam();
    RecordingOpener browser;
    // The predicate and the action are checked against the same row, so open_external may not open
    // anything the predicate refuses.
    EXPECT_EQ(open_external_allowed(row.url), row.opened);
    const auto result = open_external(row.url, browser.opener());
    if (row.opened) {
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(browser.opened, std::vector<std::string>{row.url});
    } else {
        // A refusal answers with text naming the URL and never reaches the opener.
        EXPECT_EQ(result, "refused to open " + row.url);
        EXPECT_TRUE(browser.opened.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, OpenExternalTest, ::testing::ValuesIn(open_external_rows()),
                         [](const auto& info) { return info.param.name; });

TEST(OpenExternalFailureTest, OpenerErrorIsTheAnswer) {
    RecordingOpener browser{.failure = "no default browser", .opened = {}};
    EXPECT_EQ(open_external(kOrigin, browser.opener()), "no default browser");
    EXPECT_EQ(browser.opened.size(), 1U);
    // An empty UrlOpener is reported as an error text rather than called; the opener's own failure
    // text comes back unchanged.
    EXPECT_EQ(open_external(kOrigin, UrlOpener{}), "no browser opener is set up");
}

// One handle_page_command case; opened says whether the browser should have been called once.
struct PageCommandRow {
    std::string label;
    std::string name;
    std::string args;
    PageReplyKind kind;
    std::string error;  // exact text; for argument errors only its start
    bool opened;
};

std::vector<PageCommandRow> page_command_rows() {
    const std::string url_arg = R"({"url":")" + kOrigin + R"("})";
    const std::string refused = kOrigin + ":8080";
    // Argument errors are checked only for this prefix and for extra text after it, leaving the
    // parser's detail free to change.
    const std::string bad_args = "invalid args for command open_external: ";
    using K = PageReplyKind;
    // Extra keys are ignored, but a repeated url is refused even when its last value would be
    // allowed. A URL the check refuses gives command_failed, not an argument error. Names match
    // exactly, and case and blanks are kept verbatim in the not-found text.
    std::vector<PageCommandRow> rows = {
        {"OpensOrigin", "open_external", url_arg, K::value, "", true},
        {"OpensHelp", "open_external", R"({"url":")" + kOrigin + R"(/help"})", K::value, "", true},
        {"ExtraKeysIgnored", "open_external", R"({"url":")" + kOrigin + R"(","x":1})", K::value, "", true},
        {"RefusedUrl", "open_external", R"({"url":")" + refused + R"("})", K::command_failed,
         "refused to open " + refused, false},
        {"UrlMissing", "open_external", "{}", K::argument_error, bad_args, false},
        {"UrlNumber", "open_external", R"({"url":5})", K::argument_error, bad_args, false},
        {"UrlNull", "open_external", R"({"url":null})", K::argument_error, bad_args, false},
        {"UrlArray", "open_external", R"({"url":[")" + kOrigin + R"("]})", K::argument_error, bad_args, false},
        {"ArgsNotObject", "open_external", "[]", K::argument_error, bad_args, false},
        {"ArgsNotJson", "open_external", "{url:", K::argument_error, bad_args, false},
        {"ArgsEmpty", "open_external", "", K::argument_error, bad_args, false},
        {"UrlTwice", "open_external", R"({"url":"x","url":")" + kOrigin + R"("})", K::argument_error, bad_args,
         false},
        {"NameOtherCase", "Open_External", url_arg, K::unknown_command, "command Open_External not found", false},
        {"NameWithBlank", "open_external ", url_arg, K::unknown_command, "command open_external  not found", false},
        {"NameEmpty", "", url_arg, K::unknown_command, "command  not found", false},
        {"NotAModule", "openers.open_url", url_arg, K::unknown_command, "command openers.open_url not found", false},
    };
    // Every command of the shell's modules and plug-ins is refused before it runs, even when its
    // arguments name the web app's origin.
    for (const char* name : {"opener.open_url", "opener.open_path", "opener.reveal_item_in_dir", "process.exit",
                             "process.restart", "shell.execute", "shell.spawn", "shell.kill", "shell.stdin_write",
                             "shell.open", "window.show", "window.close", "webview.print", "event.listen",
                             "application.version", "menu.new", "tray.new", "path.resolve", "image.new",
                             "resources.close", "shell."}) {
        // Turns the command name into a test name gtest accepts; shell.stdin_write becomes
        // shell_stdin_write and shell. becomes shell_.
        std::string label = name;
        for (char& c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        rows.push_back({"Refused_" + label, name, url_arg, K::not_allowed,
                        "command " + std::string(name) + " not allowed", false});
    }
    return rows;
}

class PageCommandTest : public ::testing::TestWithParam<PageCommandRow> {};

TEST_P(PageCommandTest, AnswersOnlyOpenExternal) {
    const PageCommandRow& row = GetParam();
    RecordingOpener browser;
    const PageReply reply = handle_page_command(row.name, row.args, browser.opener());
    EXPECT_EQ(reply.kind, row.kind) << reply.error;
    if (row.kind == PageReplyKind::value) {
        // A successful open answers a JSON null value with empty error text.
        EXPECT_TRUE(reply.value.is_null());
        EXPECT_EQ(reply.error, "");
    } else if (row.kind == PageReplyKind::argument_error) {
        EXPECT_EQ(reply.error.substr(0, row.error.size()), row.error) << reply.error;
        EXPECT_GT(reply.error.size(), row.error.size());
    } else {
        EXPECT_EQ(reply.error, row.error);
    }
    // Each successful row must reach the browser exactly once; every refused or failed row never
    // reaches it.
    EXPECT_EQ(browser.opened.size(), row.opened ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Commands, PageCommandTest, ::testing::ValuesIn(page_command_rows()),
                         [](const auto& info) { return info.param.label; });

// A failing opener turns the reply into command_failed carrying the opener's text, after the
// browser was asked once with the URL.
TEST(PageCommandFailureTest, OpenerErrorRejectsTheCall) {
    RecordingOpener browser{.failure = "no default browser", .opened = {}};
    const PageReply reply = handle_page_command("open_external", R"({"url":")" + kOrigin + R"("})", browser.opener());
    EXPECT_EQ(reply.kind, PageReplyKind::command_failed);
    EXPECT_EQ(reply.error, "no default browser");
    EXPECT_EQ(browser.opened, std::vector<std::string>{kOrigin});
}

}  // namespace
}  // namespace qv
