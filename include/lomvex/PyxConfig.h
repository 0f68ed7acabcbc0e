// The SDK's configuration: application id, client key, backend address and the other origins
// whose frames may speak to the SDK from the host application's Info.plist entry
// "PyxConfig", and the promotion channel from the name of the
// channel marker file ("pyx_<type>_<id>_<alliance>") in the Documents directory or the bundle.
//
// The shared instance is loaded by the SDK at every initialisation attempt. A game may also
// create its own instance and assign it to PyxSDKManager::setInitconfig. Accessors are safe
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lomvex/Export.h"
#include "lomvex/Json.h"

namespace lomvex {

// The SDK's configuration: the "PyxConfig" entry of Info.plist and the promotion channel.
class LOMVEX_EXPORT PyxConfig {
public:
    // An empty configuration (a game may fill one and assign it as Initconfig).
    // @{
    PyxConfig();
    ~PyxConfig();
    PyxConfig(const PyxConfig&) = delete;
    PyxConfig& operator=(const PyxConfig&) = delete;
    // @}

    // The process's configuration, made on first use.
    static std::shared_ptr<PyxConfig> sharedInstance();

    // Loads everything: the Info.plist values and the channel fields.
    void pyxConfigInit();
    // The channel marker file name (Documents first, then the bundle) or ""; also stored
    // in channelMode.
    std::string getChannel();
    // The channel's promotion type, promotion id and alliance, from its marker's name.
    // @{
    std::string getPromotionType() const;
    std::string getPromotionId() const;
    std::string getAlliance() const;
    // @}

    // The name of the "pyx_" file in the Documents directory, or "". With several, the one
    // written last wins: the newest modification time, and among equal times the name that
    // sorts first (byte order), so the choice never depends on the directory's order.
    static std::string readPyxFile();
    // Creates the empty marker file `name` in the Documents directory (an existing one gets a
    // new modification time, so it is the newest); failures are logged. True when the
    // marker is in place.
    static bool writePyxFileWithFileName(const OptString& name);
    // Takes `name` as the channel marker's name: channelMode, pyxName and the three fields
    // read from it.
    void setChannel(const std::string& name);
    // The marker the backend names after a successful initialisation: written in the
    // Documents directory for the next start, and, when written and a "pyx_" name, this
    // configuration's channel from now on. Otherwise the channel stays.
    void takeChannelMarker(const OptString& name);

    // The application id ("AppId" in Info.plist).
    // @{
    OptString appId() const;
    void setAppId(OptString value);
    // @}
    // The client key that signs recharges ("ClientKey").
    // @{
    OptString clientKey() const;
    void setClientKey(OptString value);
    // @}
    // The backend's scheme and host ("domain").
    // @{
    OptString doMain() const;
    void setDoMain(OptString value);
    // @}
    // The "pyx_percent" setting as text.
    // @{
    OptString pyx_percent() const;
    void setPyx_percent(OptString value);
    // @}
    // The channel marker file's name.
    // @{
    OptString channelMode() const;
    void setChannelMode(OptString value);
    // @}
    // The channel name, "pyx_" followed by type, id and alliance.
    // @{
    OptString pyxName() const;
    void setPyxName(OptString value);
    // @}
    // The promotion type from the channel marker.
    // @{
    OptString promoteType() const;
    void setPromoteType(OptString value);
    // @}
    // The promotion id from the channel marker.
    // @{
    OptString promoteId() const;
    void setPromoteId(OptString value);
    // @}
    // The alliance from the channel marker.
    // @{
    OptString alliance() const;
    void setAlliance(OptString value);
    // @}
    // Origins besides the page's own whose frames inside the SDK's pages may post bridge
    // messages ("BridgeOrigins": a list of "scheme://host[:port]"). Kept as the web writes
    // them (lower case, no default port); an entry that is no origin is left out with a log
    // line. Empty by default: only the page's main frame and frames of its own origin are
    // heard.
    // @{
    std::vector<std::string> bridgeOrigins() const;
    void setBridgeOrigins(std::vector<std::string> origins);
    // @}
    // Text the game may keep for the pages.
    // @{
    OptString clipBoardText() const;
    void setClipBoardText(OptString value);
    // @}

private:
    struct Fields;
    std::unique_ptr<Fields> fields_;
};

}  // namespace lomvex
