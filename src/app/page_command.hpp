#pragma once
// The commands the status page sends to the program. Only "open_external" is served, and only for
// the web app's origin; every command of the shell's own modules is refused before any code of
// the program runs.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Opens a URL in the default browser: nothing on success, else the error's text.
using UrlOpener = std::function<std::optional<std::string>(std::string_view url)>;

// The web app's origin itself, or the origin followed by "/" and anything; compared byte for byte.
bool open_external_allowed(std::string_view url);

// Nothing when the browser was asked to open the URL; else "refused to open {url}" or the opener's
// text. Logs nothing.
std::optional<std::string> open_external(std::string_view url, const UrlOpener& opener);

enum class PageReplyKind {
    value,            // the page's call resolves with `value` (null: no value)
    command_failed,   // the command ran and failed with `error`
    argument_error,   // the arguments do not fit the command; it did not run
    not_allowed,      // a command of the shell's modules, which no permission grants
    unknown_command,  // no such command
};

struct PageReply {
    PageReplyKind kind = PageReplyKind::value;
    nlohmann::json value;
    std::string error;  // the rejection's text for every kind but `value`
};

// Commands of the shell's modules are named "module.command" (for example "opener.open_url",
// "process.exit", "shell.execute", "window.show"); the page's interface posts them under those
// names, and they are refused here by their module.
bool is_shell_module_command(std::string_view name);

// One call from the page: its command name and its arguments as a JSON text (an object).
PageReply handle_page_command(std::string_view name, std::string_view args_json, const UrlOpener& opener);

}  // namespace qv
