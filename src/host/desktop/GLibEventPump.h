// The GLib main context as the main run loop's event pump: while the SDK's run loop runs
// or waits, GTK's and WebKit's events are dispatched on the same thread, in order.
#pragma once

#include "platform/foundation/RunLoop.h"

typedef struct _GMainContext GMainContext;

namespace lomvex {

class GLibEventPump final : public EventPump {
public:
    GLibEventPump();
    void dispatchPending() override;
    void waitUntil(std::chrono::steady_clock::time_point deadline) override;
    void wake() override;

private:
    GMainContext* context_;
};

}  // namespace lomvex
