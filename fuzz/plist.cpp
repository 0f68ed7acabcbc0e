// Property lists from files the SDK does not control (Info.plist, a defaults store another
// version left): any bytes parse without a crash; what parses writes and reads back the
// same after one pass; a defaults store over any bytes keeps what is written to it.
#include <fstream>

#include "FuzzSupport.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using namespace lomvex;

std::string directory() {
    static test::TemporaryDirectory dir;
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setLogSink([](const std::string&) {});
    const std::string_view bytes = fuzz::text(data, size);
    if (auto value = parsePropertyList(bytes)) {
        const Json top = Json{{"v", *value}};
        auto once = parsePropertyList(serializePropertyList(top, PlistFormat::Binary));
        if (!once) fuzz::finding("a written property list does not read back");
        auto twice = parsePropertyList(serializePropertyList(*once, PlistFormat::Binary));
        if (!twice || *twice != *once) fuzz::finding("writing and reading again changes the values");
    }

    // A store over these bytes: whatever it recovers, what is set afterwards is on disk,
    // and nothing the store kept is lost by the write.
    const std::string path = directory() + "/store.plist";
    for (int n = 1; n < 4; ++n) std::remove((path + ".unreadable." + std::to_string(n)).c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    Json before;
    {
        UserDefaults store(path);
        before = store.objectForKey("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE");
        store.setObject("fuzz", "written");
    }
    UserDefaults reopened(path);
    if (reopened.objectForKey("fuzz") != "written") fuzz::finding("a value set in the store is not read back");
    const Json after = reopened.objectForKey("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE");
    if (!before.is_null() && after.is_null()) fuzz::finding("the pending table was lost by a write");
    return 0;
}
