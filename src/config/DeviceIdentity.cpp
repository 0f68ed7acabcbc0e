/*
 * Provides a device identity: a per-install UUID kept in the process's user defaults, and a
 * readable model name built from the kernel's machine string. getDeviceUUID reuses the stored
 * identifier and makes a new one only when none is usable. getDeviceModelName asks uname for the
 * machine identifier and maps it through a fixed lookup table.
 */
#include "config/DeviceIdentity.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/ProcessContext.h"

namespace lomvex {

// Gives the same identifier on every call once one has been saved, so values reported across
// launches can be matched to one install.
std::string getDeviceUUID() {
    auto& defaults = ProcessContext::current().userDefaults();
    const char* key = "tracking_device_uuid";
    Json stored = defaults.objectForKey(key);
    // Only a non-empty string counts as stored; a missing key, another JSON type or an empty
    // string falls through, and a new UUID then overwrites whatever was there.
    if (stored.is_string() && !stored.get_ref<const std::string&>().empty())
        return stored.get<std::string>();
    uuid_t uuid;
    uuid_generate(uuid);
    // The textual UUID form is 36 characters, so 37 leaves room for the terminating NUL that
    // uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(uuid, text);
    // Saved before returning so that the next call finds it at the read above instead of
    // generating a different identifier.
    defaults.setObject(key, std::string(text));
    return text;
}

std::string deviceModelNameForMachine(const std::string& machine) {
    // Built once on first use; C++ makes that static initialization thread-safe, so concurrent
    // first callers share one table.
    static const std::unordered_map<std::string, std::string> names = {
        {"iPhone1,1", "iPhone 1G"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone3,2", "Verizon iPhone 4"},
        {"iPhone4,1", "iPhone 4S"},
        {"iPhone5,1", "iPhone 5"},
        {"iPhone5,2", "iPhone 5"},
        {"iPhone5,3", "iPhone 5C"},
        {"iPhone5,4", "iPhone 5C"},
        {"iPhone6,1", "iPhone 5S"},
        {"iPhone6,2", "iPhone 5S"},
        {"iPhone7,1", "iPhone 6 Plus"},
        {"iPhone7,2", "iPhone 6"},
        {"iPhone8,1", "iPhone 6s"},
        {"iPhone8,2", "iPhone 6s Plus"},
        {"iPhone9,1", "iPhone 7 (CDMA)"},
        {"iPhone9,3", "iPhone 7 (GSM)"},
        {"iPhone9,2", "iPhone 7 Plus (CDMA)"},
        {"iPhone9,4", "iPhone 7 Plus (GSM)"},
        {"iPhone10,1", "iPhone 8"},
        {"iPhone10,4", "iPhone 8"},
        {"iPhone10,2", "iPhone 8 Plus"},
        {"iPhone10,5", "iPhone 8 Plus"},
        {"iPhone10,3", "iPhone X"},
        {"iPhone10,6", "iPhone X"},
        {"iPhone11,8", "iPhone XR"},
        {"iPhone11,2", "iPhone XS"},
        {"iPhone11,4", "iPhone XS Max"},
        {"iPhone11,6", "iPhone XS Max"},
        {"iPhone12,1", "iPhone 11"},
        {"iPhone12,3", "iPhone 11 Pro"},
        {"iPhone12,5", "iPhone 11 Pro Max"},
        {"iPhone12,8", "iPhone SE"},
        {"iPhone13,1", "iPhone 12 mini"},
        {"iPhone13,2", "iPhone 12"},
        {"iPhone13,3", "iPhone 12 Pro"},
        {"iPhone13,4", "iPhone 12 Pro Max"},
        {"iPhone14,4", "iPhone 13 mini"},
        {"iPhone14,5", "iPhone 13"},
        {"iPhone14,2", "iPhone 13 Pro"},
        {"iPhone14,3", "iPhone 13 Pro Max"},
        {"iPhone14,6", "iPhone SE"},
        {"iPhone14,7", "iPhone 14"},
        {"iPhone14,8", "iPhone 14 Plus"},
        {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone15,3", "iPhone 14 Pro Max"},
        {"iPhone15,4", "iPhone 15"},
        {"iPhone15,5", "iPhone 15 Plus"},
        {"iPhone16,1", "iPhone 15 Pro"},
        {"iPhone16,2", "iPhone 15 Pro Max"},
        {"iPhone17,1", "iPhone 16 Pro"},
        {"iPhone17,2", "iPhone 16 Pro Max"},
        {"iPhone17,3", "iPhone 16"},
        {"iPhone17,4", "iPhone 16 Plus"},
        {"iPod1,1", "iPod Touch 1G"},
        {"iPod2,1", "iPod Touch 2G"},
        {"iPod3,1", "iPod Touch 3G"},
        {"iPod4,1", "iPod Touch 4G"},
        {"iPod5,1", "iPod Touch 5G"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2 (WiFi)"},
        {"iPad2,2", "iPad 2 (GSM)"},
        {"iPad2,3", "iPad 2 (CDMA)"},
        {"iPad2,4", "iPad 2 (32nm)"},
        {"iPad2,5", "iPad mini (WiFi)"},
        {"iPad2,6", "iPad mini (GSM)"},
        {"iPad2,7", "iPad mini (CDMA)"},
        {"iPad3,1", "iPad 3(WiFi)"},
        {"iPad3,2", "iPad 3(CDMA)"},
        {"iPad3,3", "iPad 3(4G)"},
        {"iPad3,4", "iPad 4 (WiFi)"},
        {"iPad3,5", "iPad 4 (4G)"},
        {"iPad3,6", "iPad 4 (CDMA)"},
        {"iPad4,1", "iPad Air"},
        {"iPad4,2", "iPad Air"},
        {"iPad4,3", "iPad Air"},
        {"iPad5,3", "iPad Air 2"},
        {"iPad5,4", "iPad Air 2"},
        {"iPad4,4", "iPad mini 2"},
        {"iPad4,5", "iPad mini 2"},
        {"iPad4,6", "iPad mini 2"},
        {"iPad4,7", "iPad mini 3"},
        {"iPad4,8", "iPad mini 3"},
        {"iPad4,9", "iPad mini 3"},
        {"i386", "Simulator"},
        {"x86_64", "Simulator"},
    };
    auto it = names.find(machine);
    // An identifier absent from the table, such as "iPhone18,1", is returned unchanged, so callers
    // always get something non-empty when the machine string is non-empty.
    return it == names.end() ? machine : it->second;
}

std::string getDeviceModelName() {
    utsname info{};
    // A failed uname yields an empty string rather than a guessed model, which is distinct from
    // any table entry.
    if (uname(&info) != 0) return std::string();
    return deviceModelNameForMachine(info.machine);
}

}  // namespace lomvex
