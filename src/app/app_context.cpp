/*
 * Supplies the page interface as constant JavaScript strings and assembles the start-up AppContext
 * from pointers to the program's package, window and icon together with the asset table. The
 * scripts only post command names and argument objects, so what any call does depends wholly on
 * the handler that receives it.
 */
#include "app/app_context.hpp"

namespace qv {
namespace {

// Every command becomes one postMessage of { cmd, args }; cmd is forced to a string, and a missing
// args is sent as an empty object.
constexpr std::string_view kCoreScript = R"JS((() => {
  const post = (cmd, args) =>
    window.webkit.messageHandlers.quorvalink.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
  window.__QUORVALINK__ = { core: { invoke: post } };
})();)JS";

constexpr std::string_view kOpenerScript = R"JS((() => {
  const shell = window.__QUORVALINK__;
  if (!shell) return;
  shell.opener = {
    openUrl: (url, openWith) => shell.core.invoke("opener.open_url", { url, openWith }),
    openPath: (path, openWith) => shell.core.invoke("opener.open_path", { path, openWith }),
    revealItemInDir: (path) => shell.core.invoke("opener.reveal_item_in_dir", { path }),
  };
})();)JS";

// exit with no code posts 0, and relaunch posts the command name "process.restart", not
// "process.relaunch".
constexpr std::string_view kProcessScript = R"JS((() => {
  const shell = window.__QUORVALINK__;
  if (!shell) return;
  shell.process = {
    exit: (code) => shell.core.invoke("process.exit", { code: code === undefined ? 0 : code }),
    relaunch: () => shell.core.invoke("process.restart", {}),
  };
})();)JS";

constexpr std::string_view kShellScript = R"JS((() => {
  const shell = window.__QUORVALINK__;
  if (!shell) return;
  shell.shell = {
    execute: (program, args, options) => shell.core.invoke("shell.execute", { program, args, options }),
    spawn: (program, args, options) => shell.core.invoke("shell.spawn", { program, args, options }),
    kill: (pid) => shell.core.invoke("shell.kill", { pid }),
    write: (pid, buffer) => shell.core.invoke("shell.stdin_write", { pid, buffer }),
    open: (path, openWith) => shell.core.invoke("shell.open", { path, openWith }),
  };
})();)JS";

// The core script must stay first: the others read window.__QUORVALINK__ and add nothing when it
// does not exist yet.
constexpr std::array<std::string_view, 4> kPageScripts{kCoreScript, kOpenerScript, kProcessScript, kShellScript};

}  // namespace

// The span points into a namespace-scope constant array, so it stays valid for the whole run.
std::span<const std::string_view> page_interface_scripts() { return kPageScripts; }

AppContext build_app_context() {
    return AppContext{
        .package = &PACKAGE_INFO,
        .window = &MAIN_WINDOW,
        .assets = asset_table(),
        .default_window_icon = &default_window_icon(),
        .page_scripts = page_interface_scripts(),
    };
}

AppContext generate_app_context() { return build_app_context(); }

}  // namespace qv
