#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lomvex/PyxConfig.h"
#include "platform/foundation/FileSystem.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct PyxConfigTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<PyxConfig> config = PyxConfig::sharedInstance();

    std::vector<std::string> channelFields() {
        return {config->channelMode().value_or("nil"), config->promoteType().value_or("nil"),
                config->promoteId().value_or("nil"), config->alliance().value_or("nil")};
    }
};

TEST_F(PyxConfigTest, NameComponentsGiveTheChannelFields) {
    struct Case {
        OptString name;
        std::string type, id, alliance;
    };
    const Case cases[] = {
        {"pyx_2_1005_77", "2", "1005", "77"}, {"pyx_1_20_30_extra", "1", "20", "30"},
        {"pyx_3_40", "3", "40", ""},          {"pyx", "", "", ""},
        {"pyx__9", "", "9", ""},              {"pyx_", "", "", ""},
        {"pyx_1.txt", "1.txt", "", ""},       {std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("nil"));
        config->setPyxName(c.name);
        EXPECT_EQ(config->getPromotionType(), c.type);
        EXPECT_EQ(config->getPromotionId(), c.id);
        EXPECT_EQ(config->getAlliance(), c.alliance);
    }
}

TEST_F(PyxConfigTest, TheDocumentsMarkerWinsOverTheBundleMarker) {
    env.touchBundleFile("pyx_1_20_30");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_1_20_30", "1", "20", "30"}));

    PyxConfig::writePyxFileWithFileName(std::string("pyx_3_40"));
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_3_40", "3", "40", ""}));
    EXPECT_EQ(config->pyxName(), "pyx_3_40");
    EXPECT_TRUE(env.logged("File found: pyx_3_40"));
    EXPECT_EQ(std::filesystem::file_size(env.documentsDirectory() + "/pyx_3_40"), 0u);
}

TEST_F(PyxConfigTest, ABareDocumentsMarkerStillWinsAndOtherNamesAreNeverFound) {
    env.touchBundleFile("pyx_5_6_7");
    env.touchDocumentsFile("my_pyx_9_9_9");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_5_6_7", "5", "6", "7"}));

    env.touchDocumentsFile("pyx_");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_", "", "", ""}));
}

TEST_F(PyxConfigTest, NoMarkerAnywhereLeavesEmptyChannelFields) {
    env.touchBundleFile("Info.plist.bak");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(PyxConfigTest, AnUnreadableDocumentsDirectoryFallsBackToTheBundle) {
    std::filesystem::remove_all(env.documentsDirectory());
    std::ofstream(env.documentsDirectory()) << "a file where the directory should be";
    env.touchBundleFile("pyx_1_2_3");
    config->pyxConfigInit();
    EXPECT_TRUE(env.loggedPrefix("Error reading directory: "));
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_1_2_3", "1", "2", "3"}));
}

TEST_F(PyxConfigTest, InfoPlistValuesKeepNilAndEmptyApart) {
    env.writePyxConfig({{"AppId", ""}, {"domain", "https://sdk.example.com"}, {"pyx_percent", 5}});
    config->pyxConfigInit();
    EXPECT_EQ(config->appId(), "");
    EXPECT_EQ(config->clientKey(), std::nullopt);
    EXPECT_EQ(config->doMain(), "https://sdk.example.com");
    EXPECT_EQ(config->pyx_percent(), std::nullopt);
    EXPECT_TRUE(env.loggedPrefix("PyxSDK Info.plist PyxConfig \"pyx_percent\" is not a string"));

    // Each load replaces every value: a key that went away reads as nil again.
    env.writeInfoPlist({{"CFBundleName", "Game"}});
    config->pyxConfigInit();
    EXPECT_EQ(config->appId(), std::nullopt);
    EXPECT_EQ(config->doMain(), std::nullopt);
}

TEST_F(PyxConfigTest, MarkerNamesThatNameNoFileInDocumentsAreRefused) {
    const OptString names[] = {std::nullopt, std::string(""), std::string("."), std::string(".."),
                               std::string("../pyx_1"), std::string("dir/pyx_1")};
    for (const auto& name : names) {
        SCOPED_TRACE(name.value_or("nil"));
        env.clearLog();
        PyxConfig::writePyxFileWithFileName(name);
        EXPECT_TRUE(env.loggedPrefix("Write file failed: "));
    }
    auto entries = listDirectory(env.documentsDirectory());
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_FALSE(std::filesystem::exists(env.dataDirectory() + "/pyx_1"));
}

}  // namespace
}  // namespace lomvex
