// What differs between the hosts that share the headless device's face: the web engine
// that plays the pages, the event pump the main run loop drives (none for the headless
// host), and how a test acts as the page.
#pragma once

#include <memory>
#include <string>

#include "lomvex/headless/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/webengine/WebView.h"

namespace lomvex {

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    virtual std::shared_ptr<WebEngine> webEngine() = 0;
    virtual std::shared_ptr<EventPump> eventPump() { return nullptr; }
    // The page whose address begins with `urlPrefix` posts `body` to the "ios" handler.
    // False when no such page is loaded.
    virtual bool postToPage(const std::string& urlPrefix, const std::string& body) = 0;
    virtual void setPageDriver(std::shared_ptr<headless::PageDriver> driver) = 0;
};

// The headless host's backend: the page-driven engine.
std::shared_ptr<DeviceBackend> makeHeadlessBackend();

}  // namespace lomvex
