// The SDK's configuration: application id, client key and backend address from the host
// application's Info.plist entry "PyxConfig", and the promotion channel from the name of the
// channel marker file ("pyx_<type>_<id>_<alliance>") in the Documents directory or the bundle.
//
// The shared instance is loaded by the SDK at every initialisation attempt. A game may also
// create its own instance and assign it to PyxSDKManager::setInitconfig. Accessors are safe
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "lomvex/Export.h"
#include "lomvex/Json.h"

namespace lomvex {

class LOMVEX_EXPORT PyxConfig {
public:
    PyxConfig();
    ~PyxConfig();
    PyxConfig(const PyxConfig&) = delete;
    PyxConfig& operator=(const PyxConfig&) = delete;

    static std::shared_ptr<PyxConfig> sharedInstance();

    // Loads everything: the Info.plist values and the channel fields.
    void pyxConfigInit();
    // The channel marker file name (Documents first, then the bundle) or ""; also stored
    // in channelMode.
    std::string getChannel();
    std::string getPromotionType() const;
    std::string getPromotionId() const;
    std::string getAlliance() const;

    // The name of a "pyx_" file in the Documents directory, or "".
    static std::string readPyxFile();
    // Creates the empty marker file `name` in the Documents directory; failures are logged.
    static void writePyxFileWithFileName(const OptString& name);

    OptString appId() const;
    void setAppId(OptString value);
    OptString clientKey() const;
    void setClientKey(OptString value);
    OptString doMain() const;
    void setDoMain(OptString value);
    OptString pyx_percent() const;
    void setPyx_percent(OptString value);
    OptString channelMode() const;
    void setChannelMode(OptString value);
    OptString pyxName() const;
    void setPyxName(OptString value);
    OptString promoteType() const;
    void setPromoteType(OptString value);
    OptString promoteId() const;
    void setPromoteId(OptString value);
    OptString alliance() const;
    void setAlliance(OptString value);
    OptString clipBoardText() const;
    void setClipBoardText(OptString value);

private:
    struct Fields;
    std::unique_ptr<Fields> fields_;
};

}  // namespace lomvex
