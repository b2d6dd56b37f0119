/*
 * Routes the page's named calls. Names in the shell's modules are refused first, open_external is
 * parsed and checked, and anything else is an unknown command. For open_external the JSON
 * arguments must be an object with one string url, and that url must lie under the web app's
 * origin before the injected opener is called. Every outcome comes back as a PageReply whose kind
 * tells the caller how to answer the page.
 */
#include "app/page_command.hpp"

#include <array>

#include "core/constants.hpp"
#include "json/reader.hpp"

namespace qv {
namespace {

constexpr std::string_view kOpenExternal = "open_external";

// The shell's core modules and the three plug-ins the program registers.
constexpr std::array<std::string_view, 12> kShellModules{
    "application", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
    "opener", "process", "shell",
};

// Error replies carry a null value; only the kind and the text matter to the caller.
PageReply reply_error(PageReplyKind kind, std::string text) {
    return PageReply{.kind = kind, .value = nullptr, .error = std::move(text)};
}

PageReply argument_error(std::string_view detail) {
    return reply_error(PageReplyKind::argument_error,
                       "invalid args for command " + std::string(kOpenExternal) + ": " + std::string(detail));
}

PageReply run_open_external(std::string_view args_json, const UrlOpener& opener) {
    const auto args = json::read(args_json);
    const nlohmann::json* value = json::value_of(args);
    // No value, or a value that is not an object, ends here, so the lookups below run only on
    // objects.
    if (!value || !value->is_object()) return argument_error("the arguments are not a JSON object");
    // The reader keeps the last of repeated keys; which "url" the page meant is unknown.
    if (!std::get<json::Document>(args).duplicate_top_level_keys.empty()) {
        return argument_error("a key is given more than once");
    }
    const auto url = value->find("url");
    if (url == value->end()) return argument_error("missing required key url");
    if (!url->is_string()) return argument_error("url must be a string");
    const auto failure = open_external(url->get_ref<const std::string&>(), opener);
    if (failure) return reply_error(PageReplyKind::command_failed, *failure);
    return PageReply{.kind = PageReplyKind::value, .value = nullptr, .error = {}};
}

}  // namespace

bool open_external_allowed(std::string_view url) {
    const std::size_t origin_length = WEB_APP_ORIGIN.size();
    // The prefix is checked byte for byte, then the boundary. With the origin followed by ".other"
    // the next byte is '.', so a look-alike host is refused. The origin alone, or the origin
    // followed by "/path", passes.
    if (url.size() < origin_length || url.substr(0, origin_length) != WEB_APP_ORIGIN) return false;
    return url.size() == origin_length || url[origin_length] == '/';
}

std::optional<std::string> open_external(std::string_view url, const UrlOpener& opener) {
    if (!open_external_allowed(url)) return "refused to open " + std::string(url);
    if (!opener) return std::string("no browser opener is set up");
    return opener(url);
}

bool is_shell_module_command(std::string_view name) {
    const auto dot = name.find('.');
    // Only the text before the first dot names the module. "window.show" gives "window" and is
    // refused, while "open_external" has no dot and passes on.
    if (dot == std::string_view::npos) return false;
    const auto module = name.substr(0, dot);
    for (const std::string_view known : kShellModules) {
        if (module == known) return true;
    }
    return false;
}

PageReply handle_page_command(std::string_view name, std::string_view args_json, const UrlOpener& opener) {
    // The permission check comes first: a refused command reaches no handler.
    if (is_shell_module_command(name)) {
        return reply_error(PageReplyKind::not_allowed, "command " + std::string(name) + " not allowed");
    }
    if (name == kOpenExternal) return run_open_external(args_json, opener);
    return reply_error(PageReplyKind::unknown_command, "command " + std::string(name) + " not found");
}

}  // namespace qv
