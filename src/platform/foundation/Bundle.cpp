#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex {

OptString Bundle::pathForResource(const std::string& name, const std::string& type) const {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string file = type.empty() ? name : name + "." + type;
    std::string path = appendPathComponent(bundlePath_, file);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

Json Bundle::infoDictionary() const {
    auto path = pathForResource("Info", "plist");
    if (!path) return nullptr;
    auto bytes = readFile(*path);
    if (!bytes) return nullptr;
    auto plist = parsePropertyList(*bytes);
    return plist ? *plist : Json(nullptr);
}

}  // namespace lomvex
