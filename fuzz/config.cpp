// The configuration from a bundle the SDK does not control: marker file names of any text
// and Info.plist of any bytes give a configuration (or its absence), never a crash.
//
// Input: Info.plist bytes, then (after a NUL) marker file names, one per line; names
// starting with "D:" go to Documents.
#include <fstream>

#include "FuzzSupport.h"
#include "lomvex/PyxConfig.h"
#include "platform/foundation/FileSystem.h"

namespace {

using namespace lomvex;

fuzz::Environment environment(200);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& env = environment.get();
    const std::string_view input = fuzz::text(data, size);
    const size_t cut = input.find('\0');
    const std::string_view plist = input.substr(0, cut);
    std::ofstream(env.bundleDirectory() + "/Info.plist", std::ios::binary | std::ios::trunc)
        .write(plist.data(), std::streamsize(plist.size()));
    std::vector<std::string> made;
    if (cut != std::string_view::npos) {
        std::string_view names = input.substr(cut + 1);
        while (!names.empty()) {
            const size_t end = names.find('\n');
            std::string name(names.substr(0, end));
            names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
            const bool documents = name.rfind("D:", 0) == 0;
            if (documents) name = name.substr(2);
            if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos ||
                name == "." || name == "..")
                continue;
            const std::string path =
                (documents ? env.documentsDirectory() : env.bundleDirectory()) + "/" + name;
            std::ofstream(path).close();
            made.push_back(path);
        }
    }
    auto config = PyxConfig::sharedInstance();
    config->pyxConfigInit();
    (void)config->getChannel();
    (void)config->getPromotionType();
    (void)config->getPromotionId();
    (void)config->getAlliance();
    for (const auto& path : made) std::remove(path.c_str());
    return 0;
}
