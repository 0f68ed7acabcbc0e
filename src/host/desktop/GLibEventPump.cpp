#include "host/desktop/GLibEventPump.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace lomvex {

GLibEventPump::GLibEventPump() : context_(g_main_context_default()) {}

void GLibEventPump::dispatchPending() {
    // Bounded, so that a source that is always ready cannot hold the run loop's tasks up.
    if (!timed()) {
        for (int i = 0; i < 256 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        return;
    }
    // Timed: each dispatch that handles something is one entry of the loop's timing.
    for (int i = 0; i < 256 && g_main_context_pending(context_); ++i) {
        bool dispatched = false;
        dispatchTimed([&] { dispatched = g_main_context_iteration(context_, FALSE); });
        if (!dispatched) break;
    }
}

namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return int(std::min<long long>(wait, 24LL * 3600 * 1000));
}

}  // namespace

void GLibEventPump::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (timed() && g_main_context_acquire(context_)) {
        // One iteration of the context by hand, so that only its dispatch is timed, not
        // the wait before it.
        gint priority = 0;
        g_main_context_prepare(context_, &priority);
        std::vector<GPollFD> fds(16);
        gint timeout = -1;
        gint count;
        while ((count = g_main_context_query(context_, priority, &timeout, fds.data(),
                                             gint(fds.size()))) > gint(fds.size()))
            fds.resize(size_t(count));
        int wait = millisecondsUntil(deadline);
        if (timeout >= 0) wait = std::min(wait, int(timeout));
        g_poll(fds.data(), guint(count), wait);
        if (g_main_context_check(context_, priority, fds.data(), count))
            dispatchTimed([&] { g_main_context_dispatch(context_); });
        g_main_context_release(context_);
        dispatchPending();
        return;
    }
    if (const int wait = millisecondsUntil(deadline); wait > 0) {
        GSource* timeout = g_timeout_source_new(guint(wait));
        g_source_set_callback(
            timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timeout, context_);
        g_main_context_iteration(context_, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }
    dispatchPending();
}

void GLibEventPump::wake() {
    g_main_context_wakeup(context_);
}

}  // namespace lomvex
