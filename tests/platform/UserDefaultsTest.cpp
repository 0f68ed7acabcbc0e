#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct UserDefaultsTest : ::testing::Test {
    test::TemporaryDirectory directory;
    std::string path = directory.path() + "/Library/Preferences/defaults.plist";
};

TEST_F(UserDefaultsTest, EverySetIsOnDiskForTheNextProcess) {
    const Json table = {{"order-1", {{"app_id", "9"}, {"receiptBase64", ""}}},
                        {"order-2", {{"count", 3}, {"ok", true}, {"price", 6.5}}}};
    {
        UserDefaults defaults(path);
        defaults.setObject("tracking_device_uuid", "ABC");
        defaults.setObject("table", table);
        defaults.setObject("gone", "x");
        defaults.removeObjectForKey("gone");
    }
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.objectForKey("tracking_device_uuid"), "ABC");
    EXPECT_EQ(reopened.objectForKey("table"), table);
    EXPECT_TRUE(reopened.objectForKey("gone").is_null());
    EXPECT_TRUE(reopened.synchronize());
    // Only the store itself is left: the temporary files of the atomic replace are gone.
    auto names = listDirectory(directory.path() + "/Library/Preferences");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"defaults.plist"});
}

TEST_F(UserDefaultsTest, ConcurrentReadModifyWritesLoseNothing) {
    UserDefaults defaults(path);
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                defaults.update("table", [&](const Json& current) {
                    Json next = current.is_object() ? current : Json::object();
                    next["t" + std::to_string(t) + "-" + std::to_string(i)] = i;
                    return next;
                });
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(defaults.objectForKey("table").size(), size_t(kThreads * kEach));
    EXPECT_EQ(UserDefaults(path).objectForKey("table").size(), size_t(kThreads * kEach));
}

TEST_F(UserDefaultsTest, AnUnreadableStoreStartsEmptyAndIsReplacedOnTheNextSet) {
    createDirectories(directory.path() + "/Library/Preferences");
    std::ofstream(path) << "not a property list";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.objectForKey("k").is_null());
    defaults.setObject("k", "v");
    EXPECT_EQ(UserDefaults(path).objectForKey("k"), "v");
}

TEST(PropertyList, ReadsXmlAndBinaryAlike) {
    const Json value = {{"PyxConfig", {{"AppId", "10001"}, {"domain", "https://a.b.c"}}},
                        {"n", -5}, {"list", {1, "two", false}}};
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        auto parsed = parsePropertyList(serializePropertyList(value, format));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, value);
    }
    EXPECT_FALSE(parsePropertyList("{\"json\": true}"));
    EXPECT_FALSE(parsePropertyList(""));
}

}  // namespace
}  // namespace lomvex
