/*
 * Checks the origin allow-list and the helpers around it. is_allowed_origin and
 * cors_origin_predicate must agree on every exact entry and on every near miss. is_visible_ascii
 * must accept only tab and printable bytes, and token_equals must compare whole byte strings. The
 * near misses show that matching is byte-exact: there is no case folding, no trimming, and no
 * tolerance for a default port or a trailing slash.
 */
#include "core/origins.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(AllowedOriginTest, EveryEntryIsAllowedExactly) {
    // The build-time web app origin is listed next to the fixed local and loopback development
    // origins. Each one goes through both entry points so the two cannot drift apart.
    for (const char* origin :
         {QV_WEB_APP_ORIGIN, "http://quorvalink.localhost", "quorvalink://localhost",
          "capacitor://localhost", "http://localhost:5173", "http://127.0.0.1:5173",
          "http://localhost:4173", "http://127.0.0.1:4173"}) {
        EXPECT_TRUE(is_allowed_origin(origin)) << origin;
        EXPECT_TRUE(cors_origin_predicate(origin)) << origin;
    }
}

TEST(AllowedOriginTest, NearMissesAreRefused) {
    const std::string web_app = QV_WEB_APP_ORIGIN;
    // Each entry differs from an allowed origin by one detail: a trailing slash, an added port, an
    // upper-case part, surrounding space, a scheme change or a dropped last character. The last
    // entry is built with an explicit length of 22 so that its trailing NUL byte is kept, and it
    // must not match by prefix.
    for (const std::string& origin : {
             std::string(""),
             std::string("null"),
             std::string("http://localhost:5173/"),
             std::string("HTTP://localhost:5173"),
             std::string("http://LOCALHOST:5173"),
             std::string("http://localhost:5174"),
             std::string("http://localhost"),
             std::string(" http://localhost:5173"),
             std::string("http://localhost:5173 "),
             std::string("https://localhost:5173"),
             std::string("http://quorvalink.localhost:80"),
             std::string("quorvalink://localhost/"),
             web_app + "/",
             web_app + ":443",
             web_app.substr(0, web_app.size() - 1),
             std::string("http://localhost:5173\0", 22),
         }) {
        EXPECT_FALSE(is_allowed_origin(origin)) << origin;
        EXPECT_FALSE(cors_origin_predicate(origin)) << origin;
    }
}

TEST(VisibleAsciiTest, TabAndPrintableOnly) {
    EXPECT_TRUE(is_visible_ascii(""));
    EXPECT_TRUE(is_visible_ascii(" ~\tabc"));
    // The bytes are tried after a valid "ok" prefix, so a single bad byte anywhere refuses the
    // whole string.
    for (const char byte : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f', '\x80', '\xc3', '\xff'}) {
        EXPECT_FALSE(is_visible_ascii(std::string("ok") + byte)) << static_cast<int>(byte);
    }
}

TEST(CorsOriginPredicateTest, NonAsciiByteRefusesEvenOnAnAllowedPrefix) {
    EXPECT_FALSE(cors_origin_predicate("http://localhost:5173\x80"));
    EXPECT_FALSE(
        cors_origin_predicate("http://l\xc3\xb6"
                              "calhost:5173"));
}

TEST(TokenEqualsTest, SameBytesAndLengthOnly) {
    const std::string token(64, 'a');
    EXPECT_TRUE(token_equals(token, token));
    EXPECT_TRUE(token_equals("", ""));
    EXPECT_FALSE(token_equals(token + "a", token));
    EXPECT_FALSE(token_equals(token.substr(1), token));
    EXPECT_FALSE(token_equals("", token));
    // Changing the first, a middle and the last byte shows that each of these positions takes part
    // in the comparison.
    for (std::size_t position : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
        std::string changed = token;
        changed[position] = 'b';
        EXPECT_FALSE(token_equals(changed, token)) << position;
    }
    // High bytes must not be confused by sign extension.
    EXPECT_FALSE(token_equals(std::string_view("\x80", 1), std::string_view("\x00", 1)));
    EXPECT_TRUE(token_equals("\xff\x80", "\xff\x80"));
}

}  // namespace
}  // namespace qv
