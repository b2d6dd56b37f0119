// Preloaded into the program under test (LD_PRELOAD): refuses the program's own thread starts with
// EAGAIN, as the system does once the process limit is reached. $QV_REFUSE_THREADS=std refuses the
// starts of std::thread; =program also those of threads whose routine is in the program itself.
// The libraries' threads still start: WebKit's allocator and GLib end the process by design when
// theirs cannot, and the allocator starts one before main. Only the program itself is watched, not
// the WebKit processes that inherit the preload.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool watched() { return std::strncmp(program_invocation_short_name, "quorvalink-help", 15) == 0; }

const void* object_base(const void* address, const char** name = nullptr) {
    Dl_info info;
    if (dladdr(address, &info) == 0) return nullptr;
    if (name) *name = info.dli_fname;
    return info.dli_fbase;
}

bool refused(void* (*start)(void*)) {
    const char* refuse = std::getenv("QV_REFUSE_THREADS");
    if (!refuse || !watched()) return false;
    const char* object = nullptr;
    const void* base = object_base(reinterpret_cast<void*>(start), &object);
    // std::thread starts every thread through a routine of libstdc++.
    const bool std_thread = object && std::strstr(object, "libstdc++") != nullptr;
    const bool program_thread = base && base == object_base(reinterpret_cast<void*>(getauxval(AT_ENTRY)));
    if (std::strcmp(refuse, "std") == 0) return std_thread;
    return std::strcmp(refuse, "program") == 0 && (std_thread || program_thread);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static auto* const next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refused(start)) return EAGAIN;
    return next(thread, attributes, start, argument);
}
