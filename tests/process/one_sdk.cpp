// A game that loads the desktop host, the headless host with the C interface, and the SDK
// holds one copy of the SDK: every loaded library that can resolve the SDK's entry points
// resolves them to the same definition, in liblomvex, and the desktop host's own code
// reaches that copy.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lomvex/PyxSDKManager.h"
#include "lomvex/UserInfoCenter.h"
#include "lomvex/desktop/DesktopHost.h"
#include "lomvex/lomvex_c.h"

namespace {

std::vector<std::string> loadedObjects() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &paths);
    return paths;
}

// The objects that define `symbol`, as each loaded library resolves it.
std::set<std::string> definitionsOf(const char* symbol) {
    std::set<std::string> found;
    for (const auto& path : loadedObjects()) {
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        if (void* address = dlsym(handle, symbol)) {
            Dl_info where{};
            if (dladdr(address, &where) && where.dli_fname) found.insert(where.dli_fname);
        }
        dlclose(handle);
    }
    return found;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main() {
    // Use each library, so that the linker keeps all three.
    std::string why;
    lomvex::desktop::DesktopHost::available(&why);
    const bool cLinked = lomvex_result_text(LOMVEX_OK) != nullptr;
    auto* volatile entry = &lomvex::PyxSDKManager::sharedInstance;
    const bool sdkLinked = entry != nullptr;

    int failures = 0;
    bool sawDesktop = false, sawHeadless = false;
    for (const auto& path : loadedObjects()) {
        sawDesktop = sawDesktop || path.find("liblomvex-desktop.so") != std::string::npos;
        sawHeadless = sawHeadless || path.find("liblomvex-headless.so") != std::string::npos;
    }
    if (!cLinked || !sdkLinked || !sawDesktop || !sawHeadless) {
        std::fprintf(stderr, "one_sdk: the desktop host and the C interface are not both loaded\n");
        return 1;
    }
    for (const char* symbol :
         {"_ZN6lomvex13PyxSDKManager14sharedInstanceEv",
          "_ZN6lomvex14UserInfoCenter14sharedInstanceEv", "_ZN6lomvex14ProcessContext7currentEv"}) {
        const auto where = definitionsOf(symbol);
        if (where.size() != 1 || !endsWith(*where.begin(), std::string("liblomvex.so.1"))) {
            std::fprintf(stderr, "one_sdk: %s is defined in %zu loaded libraries:\n", symbol,
                         where.size());
            for (const auto& path : where) std::fprintf(stderr, "  %s\n", path.c_str());
            ++failures;
        }
    }
    if (failures == 0)
        std::printf("one_sdk: one SDK in a process with the desktop host and the C interface\n");
    return failures == 0 ? 0 : 1;
}
