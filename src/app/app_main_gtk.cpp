#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/app_context.hpp"
#include "app/app_data_dir.hpp"
#include "app/app_main.hpp"
#include "app/main_thread_gtk.hpp"
#include "app/manifest_fetch.hpp"
#include "app/main_window_gtk.hpp"
#include "app/opener_gtk.hpp"
#include "app/tray_gtk.hpp"
#include "app/updater.hpp"
#include "bridge/descriptor_limit.hpp"
#include "bridge/proxy.hpp"
#include "bridge/shutdown.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "http/runtime.hpp"

namespace qv {
namespace {

// The helper serves a handful of local connections. Two workers keep one slow step from stalling
// the rest; more only add thread wake-ups to every hand-off between tasks.
constexpr unsigned kWorkerThreads = 2;

void print_error(const std::string& line) { std::cerr << line << std::endl; }

struct Shell {
    Runtime* runtime = nullptr;
    AppContext context;
    GtkWidget* main_window = nullptr;
    Tray* tray = nullptr;
    int exit_code = 0;
    bool set_up = false;
};

// Set once by the set-up step; read from wherever the program later needs the shell.
std::atomic<Shell*> APP_HANDLE = nullptr;

// The tray icon, for the menu rebuilds of the release check. The mutex is taken only for putting a
// new menu on it, so that overlapping rebuilds replace the menu one after the other.
struct TraySlot {
    std::mutex mutex;
    std::atomic<Tray*> tray = nullptr;
};
TraySlot TRAY;

void start_detached(Shell& shell, Task<void> task, std::string what) {
    spawn_detached(shell.runtime->executor(), std::move(task), [what = std::move(what)](std::string_view error) {
        print_error("[helper] " + what + " crashed: " + std::string(error));
    });
}

void exit_shell(Shell& shell, int code) {
    shell.exit_code = code;
    gtk_main_quit();
}

TrayHandlers tray_handlers(Shell& shell) {
    return TrayHandlers{
        .show_main_window = [&shell] { if (shell.main_window) show_and_focus(shell.main_window); },
        .open_url = [](std::string_view url) { (void)open_in_default_browser(url); },
        .exit = [&shell](int code) { exit_shell(shell, code); },
        .start_update_check = [&shell] { start_detached(shell, check_updates_now(), "update check"); },
    };
}

// Called by a release check that changed what is known, on a runtime worker: the menu is built and
// put on the tray by the main thread while this thread waits.
void rebuild_tray_menu() {
    Tray* tray = TRAY.tray.load();
    if (!APP_HANDLE.load() || !tray) return;
    std::variant<TrayMenu, std::string> menu = std::string("the desktop shell has ended");
    if (!run_on_main_thread([&] { menu = build_tray_menu(); })) return;
    if (auto* error = std::get_if<std::string>(&menu)) {
        print_error("[helper] tray menu build failed: " + *error);
        return;
    }
    std::lock_guard lock(TRAY.mutex);
    std::optional<std::string> failure;
    if (!run_on_main_thread([&] { failure = replace_tray_menu(tray, std::get<TrayMenu>(std::move(menu))); })) return;
    if (failure) print_error("[helper] tray menu rebuild failed: " + *failure);
}

std::optional<std::string> setup_app(Shell& shell) {
    auto dir = resolve_app_data_dir();
    if (auto* error = std::get_if<std::string>(&dir)) {
        print_error("[helper] could not resolve app data dir: " + *error);
    } else {
        load_config(std::get<std::filesystem::path>(dir));
    }
    auto tray = build_tray(tray_handlers(shell));
    if (auto* error = std::get_if<std::string>(&tray)) return *error;
    shell.tray = std::get<Tray*>(tray);
    Shell* no_shell = nullptr;
    APP_HANDLE.compare_exchange_strong(no_shell, &shell);
    Tray* no_tray = nullptr;
    TRAY.tray.compare_exchange_strong(no_tray, shell.tray);
    set_update_change_handler(rebuild_tray_menu);
    start_detached(shell, update_loop(), "update loop");
    if (shell.main_window) handle_main_window_events(shell.main_window);
    start_detached(shell, run_proxy(), "proxy");
    return std::nullopt;
}

// The shell's start: its windows first, then the set-up step, once, as the main loop begins.
gboolean start_shell(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.main_window = create_main_window(shell.context);
    if (auto error = setup_app(shell)) {
        print_error("error while running Quorvalink Helper: " + *error);
        exit_shell(shell, FATAL_START_EXIT_CODE);
        return G_SOURCE_REMOVE;
    }
    shell.set_up = true;
    return G_SOURCE_REMOVE;
}

// A session that ends, or a terminal's Ctrl-C, ends the program as "Quit" does.
gboolean on_stop_signal(gpointer data) {
    exit_shell(*static_cast<Shell*>(data), 0);
    return G_SOURCE_CONTINUE;
}

struct ContextResult {
    std::optional<AppContext> context;
};

void* context_creation_thread(void* out) {
    try {
        static_cast<ContextResult*>(out)->context = generate_app_context();
    } catch (...) {
    }
    return nullptr;
}

// The context is built on a thread with a stack of its own size, as the shell's start-up expects.
std::variant<AppContext, std::string> create_app_context() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
    ContextResult result;
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, context_creation_thread, &result);
    pthread_attr_destroy(&attributes);
    if (started != 0) return "unable to create thread with 8MiB stack: " + std::string(std::strerror(started));
    pthread_join(thread, nullptr);
    if (!result.context) return std::string("the generated application context failed during its creation");
    return *result.context;
}

// Without its workers the program can do nothing; it says so rather than aborting.
std::variant<std::unique_ptr<Runtime>, std::string> start_runtime() {
    try {
        return std::make_unique<Runtime>(kWorkerThreads);
    } catch (const std::system_error& failure) {
        return std::string("could not start the runtime's worker threads: ") + failure.what();
    }
}

}  // namespace

int app_main(int argc, char** argv) {
    // A windowed process may have no standard output; writes to a closed pipe are simply dropped.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto error = raise_descriptor_limit()) {
        log_line("[helper] could not raise the open-descriptor limit: " + bounded_outside_text(*error));
    }

    auto context = create_app_context();
    if (auto* error = std::get_if<std::string>(&context)) {
        print_error(*error);
        return FATAL_START_EXIT_CODE;
    }
    if (!gtk_init_check(&argc, &argv)) {
        print_error("error while running Quorvalink Helper: cannot open the display (a desktop session is needed)");
        return FATAL_START_EXIT_CODE;
    }

    auto started = start_runtime();
    if (auto* error = std::get_if<std::string>(&started)) {
        print_error("error while running Quorvalink Helper: " + *error);
        return FATAL_START_EXIT_CODE;
    }
    Runtime& runtime = *std::get<std::unique_ptr<Runtime>>(started);
    Shell shell{&runtime, std::get<AppContext>(context)};
    g_idle_add(start_shell, &shell);
    g_unix_signal_add(SIGTERM, on_stop_signal, &shell);
    g_unix_signal_add(SIGINT, on_stop_signal, &shell);
    gtk_main();
    if (shell.main_window) end_main_window_page(shell.main_window);

    // A release check waiting for the main thread would hold its worker for ever, and one waiting
    // for a silent server would hold the pool's join for its whole time limit.
    end_main_thread_calls();
    stop_manifest_fetches();
    stop_device_work();
    runtime.stop();
    runtime.join();
    // The workers have stopped; the records still hold objects of this runtime, and they outlive
    // this function. Empty them now, so that the runtime goes after all of its users.
    release_runtime_objects();
    TRAY.tray.store(nullptr);
    release_tray(shell.tray);
    return shell.exit_code;
}

}  // namespace qv
