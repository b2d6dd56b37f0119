#pragma once
// Text helpers shared by the bridge's middlewares and handlers: request-target pieces, query value
// decoding, token masking and the renderings used in log lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The part of a request target before the first "?"; an empty part counts as "/".
std::string_view target_path(std::string_view target);

// The text after the first "?", present (possibly empty) exactly when the target has a "?".
std::optional<std::string_view> target_query(std::string_view target);

// The raw query split at every "&"; empty parts are kept, so "" gives one empty part.
std::vector<std::string_view> split_query(std::string_view query);

// Decodes a raw query value: "%XY" becomes the character U+00XY, every other byte b becomes U+00b
// (so non-ASCII input is taken byte by byte as Latin-1); the result is UTF-8. A "%" with fewer
// than two bytes after it is kept; a "%" followed by a non-hex digit fails the whole value.
// "+" stays "+".
std::optional<std::string> percent_decode_query_value(std::string_view raw);

// "token=REDACTED" for a query part starting with "token=", else the part itself.
std::string redact_token_param(std::string_view part);

// The request target as log lines show it: the path, plus "?" and the query with every
// "token=" part masked when the target has a query.
std::string shown_path(std::string_view target);

// How outside text in a log line shows a character that a terminal would act on rather than
// draw: \n, \r and \t, and \u00XX (lower-case hex) for the other control characters (U+0000 to
// U+001F, U+007F to U+009F); \u2028 and \u2029 for the line and paragraph separators. Empty for
// every other character, which is shown as it is.
std::string control_escape(char32_t code);

// Appends `bytes` as log lines show outside text: decoded as UTF-8 with U+FFFD for each invalid
// sequence, control characters escaped as `control_escape` writes them. Stops before the first
// character whose form would take `out` past `limit` bytes, so that a cut falls neither inside a
// character nor inside an escape. Returns how many bytes of `bytes` were taken.
std::size_t append_shown_text(std::string& out, std::string_view bytes, std::size_t limit);

// Appends `bytes` as valid UTF-8: U+FFFD for each invalid sequence, every other character as it
// is (control characters too). Stops before the first character whose form would take `out` past
// `limit` bytes, so that a cut falls between characters. Returns how many bytes of `bytes` were
// taken. Valid text is checked once and appended in one piece.
std::size_t append_valid_text(std::string& out, std::string_view bytes, std::size_t limit);

// A body in double quotes, cut to `limit` bytes and shown as `append_shown_text` shows it (so a
// character that the limit cuts in two shows as U+FFFD); a cut body ends in "…[+{n}B]". Empty
// body: empty text.
std::string body_preview(std::string_view bytes, std::size_t limit);

// Double quotes around the text, with a backslash before '"' and '\' and a tab written as \t.
std::string quoted_text(std::string_view text);

// "None", or Some("...") with quotes, backslashes, control and other non-printable characters
// escaped the way the bridge root's upgrade line writes them.
std::string debug_form(const std::optional<std::string>& text);

}  // namespace qv
