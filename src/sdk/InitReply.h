// The initialisation reply's handling, apart from the request, so that it can be driven
// with any reply.
#pragma once

#include <optional>

#include "lomvex/Json.h"
#include "lomvex/PyxSDKManager.h"

namespace lomvex {

// Handles the reply to the initialisation request (on the session's thread): success
// stores the engine id, starts the ball image downloads, writes the channel marker and
// calls OnInitSuccess; anything else calls OnInitFailed and retries 3 seconds later.
void handleInitReply(PyxSDKManager& manager, const Json& reply, const std::optional<Error>& error);
// Downloads the ball ("ball" true) or border image at `url` into FloatViewConfig.
void downloadFloatImage(const Json& url, bool ball);

}  // namespace lomvex
