#include "host/desktop/GLibEventPump.h"

#include <glib.h>

#include <algorithm>

namespace lomvex {

GLibEventPump::GLibEventPump() : context_(g_main_context_default()) {}

void GLibEventPump::dispatchPending() {
    // Bounded, so that a source that is always ready cannot hold the run loop's tasks up.
    for (int i = 0; i < 256 && g_main_context_iteration(context_, FALSE); ++i) {
    }
}

void GLibEventPump::waitUntil(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        GSource* timeout =
            g_timeout_source_new(guint(std::min<long long>(wait, 24LL * 3600 * 1000)));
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
