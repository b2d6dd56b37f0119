// Preloaded into the program under test (LD_PRELOAD). It writes a line to $QV_THREAD_REPORT for
// each call of a toolkit or bus function that the program makes off its main thread, and, when
// $QV_RESUME_AFTER_MAIN_LOOP names a file, holds the program between the end of its main loop and
// the rest of its exit until that file exists: the gap in which a late worker could reach GTK.
// Only the program itself is watched, not the WebKit processes that inherit the preload.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool watched() { return std::strncmp(program_invocation_short_name, "quorvalink-help", 15) == 0; }

void report(const char* line) {
    const char* path = std::getenv("QV_THREAD_REPORT");
    if (!path) return;
    if (FILE* out = std::fopen(path, "a")) {
        std::fputs(line, out);
        std::fclose(out);
    }
}

void check_thread(const char* function) {
    if (!watched() || syscall(SYS_gettid) == getpid()) return;
    char line[160];
    std::snprintf(line, sizeof line, "%s off the main thread\n", function);
    report(line);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// What the program's shell code calls for its window, its tray icon and its menu.
#define CHECKED_VOID(name, parameters, arguments)                           \
    extern "C" void name parameters {                                       \
        static auto* const next = real<void(*) parameters>(#name);          \
        check_thread(#name);                                                \
        next arguments;                                                     \
    }
#define CHECKED(type, name, parameters, arguments)                          \
    extern "C" type name parameters {                                       \
        static auto* const next = real<type(*) parameters>(#name);          \
        check_thread(#name);                                                \
        return next arguments;                                              \
    }

CHECKED_VOID(gtk_widget_show, (void* widget), (widget))
CHECKED_VOID(gtk_widget_hide, (void* widget), (widget))
CHECKED_VOID(gtk_window_present, (void* window), (window))
CHECKED_VOID(gtk_main_quit, (), ())
CHECKED(int, g_dbus_connection_emit_signal,
        (void* connection, const char* destination, const char* path, const char* interface, const char* signal,
         void* parameters, void** error),
        (connection, destination, path, interface, signal, parameters, error))
CHECKED(unsigned, g_dbus_connection_register_object,
        (void* connection, const char* path, void* info, const void* vtable, void* data, void* free_data, void** error),
        (connection, path, info, vtable, data, free_data, error))

extern "C" void gtk_main() {
    static auto* const next = real<void (*)()>("gtk_main");
    check_thread("gtk_main");
    next();
    const char* resume = std::getenv("QV_RESUME_AFTER_MAIN_LOOP");
    if (!watched() || !resume) return;
    report("main loop ended\n");
    struct stat ignored;
    const timespec pause{0, 20'000'000};
    for (int waited = 0; waited < 3000 && stat(resume, &ignored) != 0; ++waited) nanosleep(&pause, nullptr);
}
