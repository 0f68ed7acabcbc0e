#include "lomvex/PyxConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"

namespace lomvex {

struct PyxConfig::Fields {
    mutable std::mutex mutex;
    OptString appId, clientKey, doMain, pyx_percent, channelMode, pyxName, promoteType, promoteId,
        alliance, clipBoardText;
    std::vector<std::string> bridgeOrigins;
};

namespace {

constexpr std::string_view kMarkerPrefix = "pyx_";

bool isMarkerName(const std::string& name) {
    return name.rfind(kMarkerPrefix, 0) == 0;
}

// Component `index` of `name` split at every "_", or "" when there are too few.
std::string component(const OptString& name, size_t index) {
    if (!name) return "";
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t underscore = name->find('_', start);
        if (underscore == std::string::npos) return "";
        start = underscore + 1;
    }
    size_t end = name->find('_', start);
    return name->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A configuration value: the string stored under `key`, nil when missing. A value of
// another type is not a usable setting and reads as nil.
OptString configValue(const Json& config, const char* key) {
    const Json* value = jsonMember(config, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        log(std::string("PyxSDK Info.plist PyxConfig \"") + key + "\" is not a string; ignored");
        return std::nullopt;
    }
    return value->get<std::string>();
}

// The strings listed under `key` (a single string is a list of one); entries of another
// type are left out with a log line.
std::vector<std::string> configList(const Json& config, const char* key) {
    const Json* value = jsonMember(config, key);
    if (!value) return {};
    const std::string name = std::string("PyxSDK Info.plist PyxConfig \"") + key + "\"";
    if (!value->is_array() && !value->is_string()) {
        log(name + " is not a list of strings; ignored");
        return {};
    }
    std::vector<std::string> list;
    for (const Json& entry : value->is_array() ? *value : Json::array({*value})) {
        if (entry.is_string())
            list.push_back(entry.get<std::string>());
        else
            log(name + " entry " + toJsonText(entry) + " is not a string; ignored");
    }
    return list;
}

}  // namespace

PyxConfig::PyxConfig() : fields_(std::make_unique<Fields>()) {}
PyxConfig::~PyxConfig() = default;

std::shared_ptr<PyxConfig> PyxConfig::sharedInstance() {
    return ProcessContext::current().singleton<PyxConfig>();
}

void PyxConfig::pyxConfigInit() {
    Json info = ProcessContext::current().mainBundle().infoDictionary();
    const Json* config = jsonMember(info, "PyxConfig");
    Json empty = Json::object();
    if (config && !config->is_object()) {
        log("PyxSDK Info.plist \"PyxConfig\" is not a dictionary; ignored");
        config = nullptr;
    }
    const Json& values = config ? *config : empty;
    setAppId(configValue(values, "AppId"));
    setClientKey(configValue(values, "ClientKey"));
    setDoMain(configValue(values, "domain"));
    setPyx_percent(configValue(values, "pyx_percent"));
    setBridgeOrigins(configList(values, "BridgeOrigins"));
    setChannel(getChannel());
}

void PyxConfig::setChannel(const std::string& name) {
    setChannelMode(name);
    setPyxName(name);
    setAlliance(getAlliance());
    setPromoteType(getPromotionType());
    setPromoteId(getPromotionId());
}

void PyxConfig::takeChannelMarker(const OptString& name) {
    if (writePyxFileWithFileName(name) && isMarkerName(*name)) setChannel(*name);
}

std::string PyxConfig::getChannel() {
    std::string name = readPyxFile();
    setChannelMode(name);
    if (!name.empty()) return name;
    auto listing = listDirectory(ProcessContext::current().mainBundle().bundlePath());
    if (listing) {
        for (const auto& entry : *listing) {
            if (isMarkerName(entry)) {
                setChannelMode(entry);
                return entry;
            }
        }
    }
    setChannelMode(std::string());
    return std::string();
}

std::string PyxConfig::getPromotionType() const {
    return component(pyxName(), 1);
}
std::string PyxConfig::getPromotionId() const {
    return component(pyxName(), 2);
}
std::string PyxConfig::getAlliance() const {
    return component(pyxName(), 3);
}

std::string PyxConfig::readPyxFile() {
    const std::string documents = ProcessContext::current().documentsDirectory();
    Error error;
    auto listing = listDirectory(documents, &error);
    if (!listing) {
        log("Error reading directory: " + error.description);
        return std::string();
    }
    // The marker's content carries nothing and nothing depends on whether it can be read,
    // so it is not read: its name is the whole answer.
    std::string newest;
    std::pair<time_t, long> newestTime;
    for (const auto& entry : *listing) {
        if (!isMarkerName(entry)) continue;
        // One whose time cannot be read counts as the oldest.
        struct stat st {};
        const bool dated = stat(appendPathComponent(documents, entry).c_str(), &st) == 0;
        const std::pair<time_t, long> time =
            dated ? std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) : std::pair(time_t(0), 0L);
        if (newest.empty() || time > newestTime || (time == newestTime && entry < newest)) {
            newest = entry;
            newestTime = time;
        }
    }
    if (!newest.empty()) log("File found: " + newest);
    return newest;
}

bool PyxConfig::writePyxFileWithFileName(const OptString& name) {
    const std::string documents = ProcessContext::current().documentsDirectory();
    // The name comes from the backend: it must name one file in Documents, nothing else.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
        log("Write file failed: " + Error{"NSCocoaErrorDomain", 4,
                                          "The file name \"" + name.value_or("(null)") +
                                              "\" is not a valid file name in " + documents}
                                        .description);
        return false;
    }
    const std::string path = appendPathComponent(documents, *name);
    // An empty regular file of that name is already what the write would leave; it only
    // becomes the newest marker.
    struct stat existing {};
    const bool exists = lstat(path.c_str(), &existing) == 0;
    if (exists && S_ISREG(existing.st_mode) && existing.st_size == 0) {
        utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        return true;
    }
    // Empty content cannot be torn, so a new file, or a regular file with no other name, is
    // created or emptied in place. Anything else at that name (a link, a pipe, a directory,
    // a file with other names that must keep their content) is left to the atomic write,
    // which replaces it or reports why it cannot.
    // A new name is created exclusively, so whatever appears there meanwhile is not touched.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (exists ? O_TRUNC : O_EXCL);
    int fd = -1;
    if (!exists || (S_ISREG(existing.st_mode) && existing.st_nlink == 1)) {
        fd = open(path.c_str(), flags, 0644);
        if (fd < 0 && errno == ENOENT && createDirectories(documents))
            fd = open(path.c_str(), flags, 0644);
    }
    if (fd >= 0) {
        close(fd);
        return true;
    }
    createDirectories(documents);
    if (auto error = writeFileAtomically(path, "", false)) {
        log("Write file failed: " + error->description);
        return false;
    }
    return true;
}

#define LOMVEX_CONFIG_PROPERTY(getter, setter) \
    OptString PyxConfig::getter() const {      \
        std::lock_guard lock(fields_->mutex);  \
        return fields_->getter;                \
    }                                          \
    void PyxConfig::setter(OptString value) {  \
        std::lock_guard lock(fields_->mutex);  \
        fields_->getter = std::move(value);    \
    }

LOMVEX_CONFIG_PROPERTY(appId, setAppId)
LOMVEX_CONFIG_PROPERTY(clientKey, setClientKey)
LOMVEX_CONFIG_PROPERTY(doMain, setDoMain)
LOMVEX_CONFIG_PROPERTY(pyx_percent, setPyx_percent)
LOMVEX_CONFIG_PROPERTY(channelMode, setChannelMode)
LOMVEX_CONFIG_PROPERTY(pyxName, setPyxName)
LOMVEX_CONFIG_PROPERTY(promoteType, setPromoteType)
LOMVEX_CONFIG_PROPERTY(promoteId, setPromoteId)
LOMVEX_CONFIG_PROPERTY(alliance, setAlliance)
LOMVEX_CONFIG_PROPERTY(clipBoardText, setClipBoardText)

#undef LOMVEX_CONFIG_PROPERTY

std::vector<std::string> PyxConfig::bridgeOrigins() const {
    std::lock_guard lock(fields_->mutex);
    return fields_->bridgeOrigins;
}

void PyxConfig::setBridgeOrigins(std::vector<std::string> origins) {
    std::vector<std::string> kept;
    for (const auto& entry : origins) {
        // An address with a path counts as its origin.
        std::string origin = urlOrigin(entry);
        if (origin.empty())
            log("PyxSDK bridge origin \"" + entry +
                "\" is not an origin (scheme://host[:port]); ignored");
        else
            kept.push_back(std::move(origin));
    }
    std::lock_guard lock(fields_->mutex);
    fields_->bridgeOrigins = std::move(kept);
}

}  // namespace lomvex
