/*
 * Tests the shared PyxConfig: finding a channel marker file named like pyx_<type>_<id>_<alliance>
 * in the documents or bundle directory, splitting its name into channel fields, reading the
 * PyxConfig dictionary in Info.plist, and writing markers. Each test arranges files through its
 * TestEnvironment and then calls pyxConfigInit to load them. The tests check the results through
 * the accessors and log lines. writePyxFileWithFileName and takeChannelMarker write markers, and a
 * later pyxConfigInit is expected to pick them up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "lomvex/PyxConfig.h"
#include "platform/foundation/FileSystem.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct PyxConfigTest : ::testing::Test {
    test::TestEnvironment env;
    // Members are initialised in declaration order, so the environment exists before
    // sharedInstance is fetched.
    std::shared_ptr<PyxConfig> config = PyxConfig::sharedInstance();

    // Absent values read as "nil", so an empty field and a missing one stay distinct; the first
    // field is the marker's own name.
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
    // Components after pyx_ map to type, id and alliance in order. Example: pyx_2_1005_77 gives 2,
    // 1005, 77. A fifth component is dropped, an empty component gives an empty field (pyx__9 has
    // id 9), and an extension stays part of its component (pyx_1.txt has type "1.txt").
    const Case cases[] = {
        {"pyx_2_1005_77", "2", "1005", "77"},
        {"pyx_1_20_30_extra", "1", "20", "30"},
        {"pyx_3_40", "3", "40", ""},
        {"pyx", "", "", ""},
        {"pyx__9", "", "9", ""},
        {"pyx_", "", "", ""},
        {"pyx_1.txt", "1.txt", "", ""},
        {std::nullopt, "", "", ""},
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
    // With only the bundle marker present, it supplies the channel.
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_1_20_30", "1", "20", "30"}));

    PyxConfig::writePyxFileWithFileName(std::string("pyx_3_40"));
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_3_40", "3", "40", ""}));
    EXPECT_EQ(config->pyxName(), "pyx_3_40");
    EXPECT_TRUE(env.logged("File found: pyx_3_40"));
    // The written marker is an empty file.
    EXPECT_EQ(std::filesystem::file_size(env.documentsDirectory() + "/pyx_3_40"), 0u);
}

TEST_F(PyxConfigTest, OfSeveralDocumentsMarkersTheNewestWinsAndEqualTimesGoByName) {
    using Clock = std::filesystem::file_time_type::clock;
    // An anchor one hour back, so both markers get times safely in the past; each case's age is
    // subtracted further from it.
    const auto then = Clock::now() - std::chrono::hours(1);
    struct Case {
        const char* name;
        std::chrono::seconds older, newer;  // the two markers' ages
        const char* found;
    };
    // Example: in the first case pyx_1_1_1 is 60 s older than pyx_9_9_9, so pyx_9_9_9 wins; with
    // equal times the name that sorts first, pyx_1_1_1, wins.
    const Case cases[] = {
        {"the newer sorts last", std::chrono::seconds(60), std::chrono::seconds(0), "pyx_9_9_9"},
        {"the newer sorts first", std::chrono::seconds(0), std::chrono::seconds(60), "pyx_1_1_1"},
        {"equal times", std::chrono::seconds(0), std::chrono::seconds(0), "pyx_1_1_1"},
    };
    // The bundle marker is present throughout and never wins, since a documents marker always
    // exists here.
    env.touchBundleFile("pyx_5_6_7");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.clearLog();
        std::filesystem::remove_all(env.documentsDirectory());
        std::filesystem::create_directories(env.documentsDirectory());
        env.touchDocumentsFile("pyx_1_1_1");
        env.touchDocumentsFile("pyx_9_9_9");
        std::filesystem::last_write_time(env.documentsDirectory() + "/pyx_1_1_1", then - c.older);
        std::filesystem::last_write_time(env.documentsDirectory() + "/pyx_9_9_9", then - c.newer);
        config->pyxConfigInit();
        EXPECT_EQ(config->pyxName(), c.found);
        // Exactly one log line: only the chosen marker is reported, not the other candidates.
        EXPECT_EQ(env.logLines(), std::vector<std::string>{std::string("File found: ") + c.found});
    }

    // Writing a marker that is there already makes it the newest.
    PyxConfig::writePyxFileWithFileName(std::string("pyx_9_9_9"));
    config->pyxConfigInit();
    EXPECT_EQ(config->pyxName(), "pyx_9_9_9");
}

TEST_F(PyxConfigTest, TheBackendsMarkerIsTheChannelAtOnceAndAtTheNextStart) {
    struct Case {
        OptString named;
        const char* channel;  // now and at the next load
    };
    // A valid marker name takes effect at once and is still the channel after reloading;
    // "not_a_marker" and a null name leave the old marker as the channel.
    const Case cases[] = {
        {std::string("pyx_3_40_88"), "pyx_3_40_88"},
        {std::string("not_a_marker"), "pyx_1_1_1"},  // written, but never a channel
        {std::string("../pyx_3"), "pyx_1_1_1"},      // not written
        {std::nullopt, "pyx_1_1_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named.value_or("nil"));
        std::filesystem::remove_all(env.documentsDirectory());
        std::filesystem::create_directories(env.documentsDirectory());
        env.touchDocumentsFile("pyx_1_1_1");
        // The existing marker is backdated an hour, so any marker written by takeChannelMarker is
        // newer and wins the next pyxConfigInit.
        std::filesystem::last_write_time(
            env.documentsDirectory() + "/pyx_1_1_1",
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        config->pyxConfigInit();
        // The log is cleared after the load, so the check after takeChannelMarker sees only what
        // that call logged.
        env.clearLog();
        config->takeChannelMarker(c.named);
        EXPECT_EQ(channelFields()[0], c.channel);
        EXPECT_EQ(config->pyxName(), c.channel);
        EXPECT_FALSE(env.loggedPrefix("File found: "));  // nothing was read again
        config->pyxConfigInit();
        EXPECT_EQ(config->pyxName(), c.channel);
    }
    // The loop ends on the null case, so pyx_1_1_1 is left as the channel, split into 1, 1, 1.
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_1_1_1", "1", "1", "1"}));
}

TEST_F(PyxConfigTest, ABareDocumentsMarkerStillWinsAndOtherNamesAreNeverFound) {
    env.touchBundleFile("pyx_5_6_7");
    // A name that does not begin with pyx_ is never taken as a marker, so the bundle's marker is
    // used.
    env.touchDocumentsFile("my_pyx_9_9_9");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_5_6_7", "5", "6", "7"}));

    // A bare pyx_ in documents still beats the bundle's full marker, though every field it gives
    // is empty.
    env.touchDocumentsFile("pyx_");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_", "", "", ""}));
}

TEST_F(PyxConfigTest, NoMarkerAnywhereLeavesEmptyChannelFields) {
    // With no marker found, all four fields are empty strings rather than "nil".
    env.touchBundleFile("Info.plist.bak");
    config->pyxConfigInit();
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(PyxConfigTest, AnUnreadableDocumentsDirectoryFallsBackToTheBundle) {
    std::filesystem::remove_all(env.documentsDirectory());
    // A regular file at the documents path makes listing it fail; that is logged and the bundle
    // marker is used instead.
    std::ofstream(env.documentsDirectory()) << "a file where the directory should be";
    env.touchBundleFile("pyx_1_2_3");
    config->pyxConfigInit();
    EXPECT_TRUE(env.loggedPrefix("Error reading directory: "));
    EXPECT_EQ(channelFields(), (std::vector<std::string>{"pyx_1_2_3", "1", "2", "3"}));
}

TEST_F(PyxConfigTest, InfoPlistValuesKeepNilAndEmptyApart) {
    // An empty AppId stays an empty string, an absent ClientKey stays nil, and a non-string
    // pyx_percent is logged and read as nil.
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

TEST_F(PyxConfigTest, BridgeOriginsAreKeptAsTheWebWritesThemAndOtherEntriesAreLeftOut) {
    struct Case {
        Json value;  // nullptr: no key
        std::vector<std::string> origins;
        std::vector<std::string> logged;
    };
    // Origins are normalised: scheme and host lowercased, default ports 443 and 80 dropped along
    // with any path and query, a non-default port such as 8080 kept, and IPv6 brackets kept. A
    // single string counts as a one-entry list. Bad entries are dropped one at a time with a log
    // line, while a dictionary is rejected as a whole.
    const Case cases[] = {
        {nullptr, {}, {}},
        {Json::array(
             {"HTTPS://Help.Example.com:443/faq?x=1", "http://127.0.0.1:8080", "http://[::1]:80"}),
         {"https://help.example.com", "http://127.0.0.1:8080", "http://[::1]"},
         {}},
        {"https://cdn.example.com", {"https://cdn.example.com"}, {}},
        {Json::array({"help.example.com", 7, "", "about:blank", "https://ok.example.com"}),
         {"https://ok.example.com"},
         {"PyxSDK bridge origin \"help.example.com\" is not an origin (scheme://host[:port]); "
          "ignored",
          "PyxSDK Info.plist PyxConfig \"BridgeOrigins\" entry 7 is not a string; ignored",
          "PyxSDK bridge origin \"\" is not an origin (scheme://host[:port]); ignored",
          "PyxSDK bridge origin \"about:blank\" is not an origin (scheme://host[:port]); ignored"}},
        {Json{{"a", "https://x.example.com"}},
         {},
         {"PyxSDK Info.plist PyxConfig \"BridgeOrigins\" is not a list of strings; ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Json values = {{"AppId", "1"}};
        // A null case value means the key is left out entirely, which gives an empty list with
        // nothing logged.
        if (!c.value.is_null()) values["BridgeOrigins"] = c.value;
        env.writePyxConfig(values);
        env.clearLog();
        config->pyxConfigInit();
        EXPECT_EQ(config->bridgeOrigins(), c.origins);
        for (const auto& line : c.logged) EXPECT_TRUE(env.logged(line)) << line;
    }
}

TEST_F(PyxConfigTest, MarkerNamesThatNameNoFileInDocumentsAreRefused) {
    // Each name is refused if it is not a single plain file name inside documents: null, empty,
    // dot entries, or paths that leave the directory or go into one.
    const OptString names[] = {
        std::nullopt,      std::string(""),         std::string("."),
        std::string(".."), std::string("../pyx_1"), std::string("dir/pyx_1")};
    for (const auto& name : names) {
        SCOPED_TRACE(name.value_or("nil"));
        env.clearLog();
        PyxConfig::writePyxFileWithFileName(name);
        EXPECT_TRUE(env.loggedPrefix("Write file failed: "));
    }
    // Documents stays empty after every refusal.
    auto entries = listDirectory(env.documentsDirectory());
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    // This checks that a path with ../ did not reach the data directory.
    EXPECT_FALSE(std::filesystem::exists(env.dataDirectory() + "/pyx_1"));
}

TEST_F(PyxConfigTest, TheMarkerIsAnEmptyFileOfItsOwnWhateverWasAtItsName) {
    // Whatever stood at the name, the marker ends as an empty regular file of its own: a
    // file it shares with another name keeps that name's content, a link is replaced and
    // not followed, and a pipe neither blocks the write nor stays.
    const std::string documents = env.documentsDirectory();
    const std::string save = documents + "/save.dat";
    const std::string outside = env.dataDirectory() + "/outside.txt";
    auto content = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& marker)> prepare;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, [] {}},
        {"a file with content", [](const std::string& m) { std::ofstream(m) << "old"; }, [] {}},
        {"a second name of another file",
         [&](const std::string& m) {
             std::ofstream(save) << "progress";
             // A hard link makes the marker a second name for save.dat, whose content must
             // survive.
             ASSERT_EQ(link(save.c_str(), m.c_str()), 0);
         },
         [&] { EXPECT_EQ(content(save), "progress"); }},
        {"a link to a file outside",
         [&](const std::string& m) {
             std::ofstream(outside) << "keep";
             // A symbolic link to a file outside documents, whose content must survive and must
             // not be followed.
             ASSERT_EQ(symlink(outside.c_str(), m.c_str()), 0);
         },
         [&] { EXPECT_EQ(content(outside), "keep"); }},
        {"a pipe", [](const std::string& m) { ASSERT_EQ(mkfifo(m.c_str(), 0600), 0); }, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(documents);
        std::filesystem::create_directories(documents);
        const std::string marker = documents + "/pyx_8_9_10";
        c.prepare(marker);
        PyxConfig::writePyxFileWithFileName(std::string("pyx_8_9_10"));
        struct stat st {};
        // lstat rather than stat, so a link left at the marker path is seen as a link, not as its
        // target.
        ASSERT_EQ(lstat(marker.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // A link count of 1 shows the marker no longer shares its file with save.dat.
        EXPECT_EQ(st.st_nlink, 1u);
        c.check();
    }
}

}  // namespace
}  // namespace lomvex
