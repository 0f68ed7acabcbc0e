// The initialisation reply from a backend the SDK does not control: any JSON (or none)
// ends in OnInitSuccess or OnInitFailed, exactly once, and never writes outside Documents.
#include "FuzzSupport.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"
#include "sdk/InitReply.h"
#include "support/RecordingDelegate.h"

namespace {

using namespace lomvex;

fuzz::Environment environment(200);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& env = environment.get();
    auto game = std::make_shared<test::RecordingDelegate>();
    auto sdk = PyxSDKManager::sharedInstance();
    sdk->setDelegate(game);
    const Json reply = parseJson(fuzz::text(data, size));
    handleInitReply(*sdk, reply.is_discarded() ? Json() : reply, std::nullopt);
    const size_t results = game->count("OnInitSuccess") + game->count("OnInitFailed");
    if (results != 1) fuzz::finding("the game heard " + std::to_string(results) + " results");
    // Nothing but marker files in the data directory's Documents.
    auto root = listDirectory(env.dataDirectory());
    for (const auto& name : root.value_or(std::vector<std::string>{}))
        if (name != "Documents" && name != "Library" && name != "StoreKit")
            fuzz::finding("the reply wrote " + name + " beside Documents");
    return 0;
}
