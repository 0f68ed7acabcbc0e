// Property lists from files the SDK does not control (Info.plist, a defaults store another
// version left): any bytes parse without a crash, within a time and memory bound by their
// size; what the writer writes reads back whole and the same (the parsed value, and the
// bytes taken as JSON); a defaults store over any bytes keeps what is written to it.
#include <cmath>
#include <fstream>

#include "FuzzSupport.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using namespace lomvex;

std::string directory() {
    static test::TemporaryDirectory dir;
    return dir.path();
}

// Equal, a NaN being equal to itself.
bool same(const Json& a, const Json& b) {
    if (a.is_number_float() && b.is_number_float())
        return a.get<double>() == b.get<double>() ||
               (std::isnan(a.get<double>()) && std::isnan(b.get<double>()));
    if (a.is_array() && b.is_array())
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// What the writer writes of `value`: its nulls left out.
Json withoutNulls(const Json& value) {
    if (!value.is_array() && !value.is_object()) return value;
    Json out = value.is_array() ? Json::array() : Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.value().is_null()) continue;
        if (value.is_array())
            out.push_back(withoutNulls(it.value()));
        else
            out[it.key()] = withoutNulls(it.value());
    }
    return out;
}

// Writes `top` (an object) and reads it back: always whole; the same as what was written
// when nothing was left out and the text was valid UTF-8 (`exact`). Returns what was read.
Json roundTrip(const Json& top, bool exact) {
    std::string bytes;
    const bool written = serializeBinaryPropertyList(top, bytes);
    const auto read = readBinaryPropertyListReporting(bytes);
    if (!read.whole()) fuzz::finding("what the writer wrote does not read back whole");
    if (exact && written && !same(*read.value, withoutNulls(top)))
        fuzz::finding("what the writer wrote reads back different");
    return *read.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setLogSink([](const std::string&) {});
    const std::string_view bytes = fuzz::text(data, size);
    if (auto value = parsePropertyList(bytes)) {
        // The binary reader's text is valid UTF-8; XML text may not be, and is written with
        // U+FFFD in place of its bad bytes: after one pass, nothing changes.
        const bool binary = bytes.substr(0, 6) == "bplist";
        const Json once = roundTrip(Json{{"v", *value}}, binary);
        const Json twice = roundTrip(once, true);
        if (!same(once, twice)) fuzz::finding("writing and reading again changes the values");
    }
    // The same bytes as JSON: keys and text holding U+0000, unsigned 64-bit integers, nesting
    // deeper than the reader reads.
    const Json json = Json::parse(bytes, nullptr, false);
    if (!json.is_discarded()) roundTrip(Json{{"v", json}}, true);

    // A store over these bytes: whatever it recovers, what is set afterwards is on disk,
    // and nothing the store kept is lost by the write.
    const std::string path = directory() + "/store.plist";
    for (int n = 1; n < 4; ++n) std::remove((path + ".unreadable." + std::to_string(n)).c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
    Json before;
    {
        UserDefaults store(path);
        before = store.objectForKey("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE");
        store.setObject("fuzz", "written");
    }
    UserDefaults reopened(path);
    if (reopened.objectForKey("fuzz") != "written")
        fuzz::finding("a value set in the store is not read back");
    const Json after = reopened.objectForKey("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE");
    if (!before.is_null() && after.is_null())
        fuzz::finding("the pending table was lost by a write");
    return 0;
}
