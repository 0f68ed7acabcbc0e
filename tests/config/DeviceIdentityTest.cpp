/*
 * Covers three helpers behind the device identity: an md5 digest checked against reference
 * vectors, a table from machine identifiers to model names, and a device UUID kept in user
 * defaults under "tracking_device_uuid". The UUID tests use a fixture whose fresh TestEnvironment
 * gives getDeviceUUID empty user defaults to read and write. The last test builds two environments
 * in turn on the same data directories to show the stored UUID outlives the first one.
 */
#include <gtest/gtest.h>

#include <regex>

#include "config/DeviceIdentity.h"
#include "platform/ProcessContext.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

TEST(Md5, MatchesTheReferenceVectorsAndStopsAtTheFirstNul) {
    // The last vector shows md5 stops at the first NUL: "abc\0def" has the same digest as "abc".
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // CJK text is hashed as its UTF-8 bytes (three for this character).
        {"中", "aed1dfbc31703955e64806b799b67645"},
        {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& [text, digest] : cases) {
        // Labels any failure with the input text, since several vectors differ only in content.
        SCOPED_TRACE(text);
        EXPECT_EQ(md5(text), digest);
    }
}

TEST(DeviceModelName, MapsTheTableAndPassesUnknownIdentifiersThrough) {
    // Lookup is an exact, case-sensitive match: unknown, lowercase and empty identifiers all come
    // back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"iPhone12,8", "iPhone SE"},
        {"iPhone14,6", "iPhone SE"},
        {"i386", "Simulator"},
        {"x86_64", "Simulator"},
        {"iPad4,7", "iPad mini 3"},
        {"iPad3,1", "iPad 3(WiFi)"},
        {"iPad3,4", "iPad 4 (WiFi)"},
        {"iPhone5,3", "iPhone 5C"},
        {"iPhone8,1", "iPhone 6s"},
        {"iPhone10,6", "iPhone X"},
        {"iPhone17,4", "iPhone 16 Plus"},
        {"iPod5,1", "iPod Touch 5G"},
        {"iPhone18,1", "iPhone18,1"},
        {"iPad6,11", "iPad6,11"},
        {"iphone10,3", "iphone10,3"},
        {"", ""},
    };
    for (const auto& [machine, name] : cases)
        EXPECT_EQ(deviceModelNameForMachine(machine), name) << machine;
}

struct DeviceUUIDTest : ::testing::Test {
    // A new environment per test, so the first test can expect no stored UUID.
    test::TestEnvironment env;
    UserDefaults& defaults() { return env.context().userDefaults(); }
};

TEST_F(DeviceUUIDTest, IsMadeOnceInCanonicalUpperCaseFormAndKept) {
    EXPECT_TRUE(defaults().objectForKey("tracking_device_uuid").is_null());
    const std::string id = getDeviceUUID();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(defaults().objectForKey("tracking_device_uuid"), id);
    EXPECT_EQ(getDeviceUUID(), id);
}

TEST_F(DeviceUUIDTest, AnEmptyValueIsReplacedAndAnyOtherStoredValueIsReturnedUnchanged) {
    // An empty stored string counts as no UUID and is replaced with a new 36-character one.
    defaults().setObject("tracking_device_uuid", "");
    const std::string made = getDeviceUUID();
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(defaults().objectForKey("tracking_device_uuid"), made);

    // Any other stored value is returned unchanged, even one not in UUID form.
    defaults().setObject("tracking_device_uuid", "host's own id");
    EXPECT_EQ(getDeviceUUID(), "host's own id");
}

TEST(DeviceUUIDAcrossLaunches, TheSameDataDirectoryKeepsTheSameIdentifier) {
    test::TemporaryDirectory root;
    test::EnvironmentOptions options;
    options.bundleDirectory = root.path() + "/App.app";
    options.dataDirectory = root.path() + "/data";
    std::string first;
    {
        // The scope ends the first environment before the relaunch, so the second lookup can only
        // find the identifier in the data directory on disk.
        test::TestEnvironment launch(options);
        first = getDeviceUUID();
    }
    test::TestEnvironment relaunch(options);
    EXPECT_EQ(getDeviceUUID(), first);
}

}  // namespace
}  // namespace lomvex
