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

TEST(PropertyList, TheBinaryWriterRoundTripsEveryShapeTheLibraryReads) {
    Json many = Json::object();
    for (int i = 0; i < 300; ++i) many["k" + std::to_string(i)] = {{"app_id", "10001"}, {"n", i}};
    const std::pair<const char*, Json> cases[] = {
        {"integers of every width", Json::array({0, 1, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
                                                 int64_t(1) << 62, -1, -300, INT64_MIN})},
        {"reals and booleans", Json::array({0.5, -1e300, 3.0, true, false})},
        {"short and long ASCII", Json::array({"", "a", std::string(14, 'x'), std::string(15, 'y'), std::string(70000, 'z')})},
        {"text beyond ASCII", Json::array({"支付成功", "é", "emoji \xF0\x9F\x98\x80 end", std::string(20, 'a') + "√"})},
        {"shared strings and nesting", Json{{"a", {{"b", {{"c", "a"}}}}}, {"b", Json::array({"a", "b", Json::object()})}}},
        {"more than 255 objects", many},
        {"empty", Json::object()},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        const Json top = {{"v", value}};
        auto parsed = parsePropertyList(serializePropertyList(top, PlistFormat::Binary));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, top);
    }
    // Nulls are left out; text that is not UTF-8 keeps everything but its bad bytes.
    auto parsed = parsePropertyList(serializePropertyList(
        Json{{"gone", nullptr}, {"list", {1, nullptr, 2}}, {"bad\xFFkey", "v\xC3\x28" "al"}}, PlistFormat::Binary));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (Json{{"list", {1, 2}}, {"bad\xEF\xBF\xBDkey", "v\xEF\xBF\xBD(al"}}));
}

}  // namespace
}  // namespace lomvex
