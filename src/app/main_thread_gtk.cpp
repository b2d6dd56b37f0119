#include "app/main_thread_gtk.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qv {
namespace {

struct MainThreadCalls {
    std::mutex mutex;
    std::condition_variable finished;
    bool ended = false;
};

MainThreadCalls& CALLS() {
    static MainThreadCalls calls;
    return calls;
}

struct Call {
    std::function<void()> work;
    bool done = false;
};

gboolean run_call(gpointer data) {
    auto& call = **static_cast<std::shared_ptr<Call>*>(data);
    {
        // Its caller has been let go and its stack may be gone.
        std::lock_guard lock(CALLS().mutex);
        if (CALLS().ended) return G_SOURCE_REMOVE;
    }
    call.work();
    std::lock_guard lock(CALLS().mutex);
    call.done = true;
    CALLS().finished.notify_all();
    return G_SOURCE_REMOVE;
}

void free_call(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

}  // namespace

bool run_on_main_thread(std::function<void()> work) {
    auto call = std::make_shared<Call>(Call{std::move(work)});
    {
        std::lock_guard lock(CALLS().mutex);
        if (CALLS().ended) return false;
    }
    // Inside the main loop the main thread owns the default context: the call runs now.
    if (g_main_context_is_owner(g_main_context_default())) {
        call->work();
        return true;
    }
    // Queued for the main loop, never run here: a caller that could take the context (once the
    // loop has returned, nothing holds it) would otherwise run the work on its own thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_call, new std::shared_ptr<Call>(call), free_call);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    std::unique_lock lock(CALLS().mutex);
    CALLS().finished.wait(lock, [&] { return call->done || CALLS().ended; });
    return call->done;
}

void end_main_thread_calls() {
    std::lock_guard lock(CALLS().mutex);
    CALLS().ended = true;
    CALLS().finished.notify_all();
}

}  // namespace qv
