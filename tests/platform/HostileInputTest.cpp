// Files, images and shutdowns that once crashed the game or lost its data, each with the
// smallest input that showed it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <lomvex/headless/Device.h>

#include "Sandbox.h"
#include "host/device/SandboxStorefront.h"
#include "hud/ZJGifImage.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Image.h"
#include "support/TestEnvironment.h"
#include "support/WriteGate.h"

extern char** environ;

namespace lomvex {
namespace {

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs this test program again with only the test `filter`, the variables `vars` added to
// its environment and its output in `output`; returns its wait status (-1: not started). A
// child still running after `boundSeconds` (when given) is killed: its status says SIGKILL.
int runThisProgram(const std::string& filter, std::vector<std::string> vars,
                   const std::string& output, double boundSeconds = 0) {
    std::string self = "/proc/self/exe", gtestFilter = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), gtestFilter.data(), nullptr};
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned != 0) return status;
    if (boundSeconds > 0) {
        // Its end is awaited as an event on a descriptor of the process, with the bound.
        const int process = int(syscall(SYS_pidfd_open, child, 0));
        pollfd ended{process, POLLIN, 0};
        if (process < 0 || poll(&ended, 1, int(boundSeconds * 1000)) != 1) kill(child, SIGKILL);
        if (process >= 0) close(process);
    }
    waitpid(child, &status, 0);
    return status;
}

// A binary property list of the given encoded objects, with references and offsets of
// `width` bytes; the first object is the top one.
std::string binaryPlist(const std::vector<std::string>& objects, int width = 1) {
    std::string out = "bplist00", table;
    for (const auto& object : objects) {
        for (int i = width - 1; i >= 0; --i) table += char((out.size() >> (i * 8)) & 0xFF);
        out += object;
    }
    const uint64_t tableOffset = out.size();
    out += table + std::string(6, '\0') + char(width) + char(width);
    for (uint64_t x : {uint64_t(objects.size()), uint64_t(0), tableOffset})
        for (int i = 7; i >= 0; --i) out += char((x >> (i * 8)) & 0xFF);
    return out;
}

// A binary property list of one dictionary whose keys and values are the given encoded
// objects.
std::string binaryDictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> objects{std::string(1, char(0xD0 | entries.size()))};
    for (size_t i = 0; i < 2 * entries.size(); ++i) objects[0] += char(1 + i);
    for (const auto& entry : entries) objects.push_back(entry.first);
    for (const auto& entry : entries) objects.push_back(entry.second);
    return binaryPlist(objects);
}

std::string corpusFile(const std::string& name) {
    return readFile(std::string(LOMVEX_SOURCE_DIR) + "/fuzz/corpus/" + name).value_or("");
}

TEST(HostileFiles, AKeyWithALoneSurrogateCostsNoOtherEntry) {
    // The game shares the store; its strings may hold a lone UTF-16 surrogate, which has no
    // UTF-8 form. It reads with U+FFFD in its place, and every other entry reads as it is.
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    const std::string lone = std::string("\x62\x00\x61\xD8\x00", 5), pending = "\x51P",
                      receipt = "\x54UkVD";
    std::vector<std::string> lines;
    auto previous = setLogSink([&](const std::string& line) { lines.push_back(line); });
    const std::string forms[] = {
        binaryDictionary({{lone, "\x51v"}, {pending, receipt}}),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a&#xD800;</key><string>v</string>"
        "<key>P</key><string>UkVD</string></dict></plist>"};
    for (const auto& form : forms) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << form;
        {
            UserDefaults defaults(path);
            EXPECT_EQ(defaults.objectForKey("P"), "UkVD");
            defaults.setObject("Q", "R");
        }
        UserDefaults reopened(path);
        EXPECT_EQ(reopened.objectForKey("P"), "UkVD");
        EXPECT_EQ(reopened.objectForKey("Q"), "R");
        EXPECT_EQ(reopened.objectForKey("a\xEF\xBF\xBD"), "v");
    }
    EXPECT_TRUE(lines.empty()) << lines.front();
    setLogSink(std::move(previous));
}

TEST(HostileFiles, TextHoldingANulReadsWholeInBinaryAndAsAnUnreadableValueInXmlInsteadOfAborting) {
    // The platform library aborts on XML text holding a NUL (in an Info.plist of 33 bytes and
    // more); our binary reader reads such text whole, in a key and in a value.
    const std::string xml = std::string("<plist><string>a") + '\0' + "b</string></plist>";
    auto parsed = parsePropertyList(xml);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->is_null());
    const std::string text = std::string("\xC3\xA9") + '\0' + "b";
    EXPECT_EQ(parsePropertyList(corpusFile("plist/nul-utf16-key")), (Json{{text, "xy"}}));
    EXPECT_EQ(parsePropertyList(corpusFile("plist/nul-utf16-value")), (Json{{"k", text}}));

    test::TestEnvironment env;
    std::ofstream(env.bundleDirectory() + "/Info.plist")
        << std::string("<plist><dict><key>PyxConfig</key><dict><key>AppId</key><string>10") + '\0' +
               "01</string><key>domain</key><string>http://x</string></dict></dict></plist>";
    auto config = PyxConfig::sharedInstance();
    config->pyxConfigInit();
    EXPECT_FALSE(config->appId());
    EXPECT_EQ(config->doMain(), "http://x");
}

TEST(HostileFiles, TheStoreIsAlwaysWrittenReadablyAndAnUnreadableOneIsKeptAsideWithWhatCanBeRead) {
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    const Json table = {
        {"P1", {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", "UkVD"}}}};
    auto previous = setLogSink([](const std::string&) {});
    {
        // A key that is not UTF-8 beside the pending receipts.
        UserDefaults defaults(path);
        defaults.setObject(kPendingValidationKey, table);
        defaults.setObject("bad\xFFkey", "value\xC3");
    }
    {
        UserDefaults reopened(path);
        EXPECT_EQ(reopened.objectForKey(kPendingValidationKey), table);
        EXPECT_EQ(reopened.objectForKey("bad\xEF\xBF\xBDkey"), "value\xEF\xBF\xBD");
        EXPECT_FALSE(readFile(path + ".unreadable.1"));
    }

    // A store one of whose entries is broken (its value points past the objects): the
    // others are recovered, the file is kept aside, and the next write is whole again.
    std::string bytes = serializePropertyList(
        Json{{"a-broken", "x"}, {kPendingValidationKey, table}}, PlistFormat::Binary);
    // The top dictionary's key references, then its value references: the second value
    // ("a-broken" sorts after the upper-case key) is made to point past the objects.
    const size_t dict = 8;
    ASSERT_EQ(uint8_t(bytes[dict]), 0xD2);
    bytes[dict + 1 + 2 + 1] = char(0x7F);
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> lines;
        setLogSink([&](const std::string& line) { lines.push_back(line); });
        UserDefaults recovered(path);
        EXPECT_EQ(recovered.objectForKey(kPendingValidationKey), table);
        EXPECT_EQ(readFile(path + ".unreadable.1"), bytes);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "UserDefaults: the store " + path + " cannot be read whole; kept as " +
                                path + ".unreadable.1; 1 keys recovered");
        setLogSink([](const std::string&) {});
    }
    EXPECT_EQ(UserDefaults(path).objectForKey(kPendingValidationKey), table);

    // Bytes that are no property list at all are kept aside too, under the next name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a property list";
    {
        UserDefaults empty(path);
        EXPECT_TRUE(empty.objectForKey(kPendingValidationKey).is_null());
        empty.setObject("k", "v");
    }
    EXPECT_EQ(readFile(path + ".unreadable.2"), "not a property list");
    EXPECT_EQ(UserDefaults(path).objectForKey("k"), "v");
    setLogSink(std::move(previous));
}

// The child of the recovery kill test: opens the store (recovering it) and changes it once,
// killed at the atomic write given in LOMVEX_RECOVERY_KILL_AT (1: the recovered store's).
TEST(HostileFiles, RecoveryChild) {
    const char* path = std::getenv("LOMVEX_RECOVERY_CHILD");
    if (!path) GTEST_SKIP() << "runs inside the recovery kill test";
    const int at = std::atoi(std::getenv("LOMVEX_RECOVERY_KILL_AT"));
    setLogSink([](const std::string&) {});
    setAtomicWriteHook([at, count = 0](const std::string&) mutable {
        if (++count == at) ::raise(SIGKILL);
    });
    UserDefaults defaults(path);
    defaults.synchronize();  // the recovered store's write, then the next change's
    defaults.setObject("after", "recovery");
    std::exit(0);
}

TEST(HostileFiles, AKillAtAnyStepOfARecoveryLeavesEveryPendingReceiptForTheNextStart) {
    if (std::getenv("LOMVEX_RECOVERY_CHILD")) GTEST_SKIP();
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    Json table = Json::object();
    for (int i = 1; i <= 10; ++i)
        table["P" + std::to_string(i)] = {
            {"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", "UkVD"}};
    // The pending table beside an entry whose value points past the objects.
    std::string broken = serializePropertyList(
        Json{{"a-broken", "x"}, {kPendingValidationKey, table}}, PlistFormat::Binary);
    ASSERT_EQ(uint8_t(broken[8]), 0xD2);
    broken[8 + 1 + 2 + 1] = char(0x7F);

    auto runChild = [&](int killAt) {
        return runThisProgram(
            "HostileFiles.RecoveryChild",
            {"LOMVEX_RECOVERY_CHILD=" + path, "LOMVEX_RECOVERY_KILL_AT=" + std::to_string(killAt)},
            "/dev/null");
    };
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& name :
             listDirectory(directory.path()).value_or(std::vector<std::string>{}))
            if (name.find(".tmp.") != std::string::npos) names.push_back(name);
        return names;
    };

    struct Case {
        const char* name;
        std::vector<int> kills;  // one life each: killed at that atomic write (0: not killed)
        bool recovered;          // the last life finished the recovery
    };
    const Case cases[] = {
        {"killed before the recovered store replaces the original", {1}, false},
        {"killed three times there, then once more at the next change", {1, 1, 1, 2}, true},
        {"not killed", {0}, true},
    };
    auto previous = setLogSink([](const std::string&) {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name :
             listDirectory(directory.path()).value_or(std::vector<std::string>{}))
            unlink((directory.path() + "/" + name).c_str());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
        for (int at : c.kills) {
            const int status = runChild(at);
            if (at == 0) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    << status << " at " << at;
            }
            // Whatever the moment, the store in place holds every pending receipt.
            bool complete = false;
            auto stored = parsePropertyList(readFile(path).value_or(""), &complete);
            ASSERT_TRUE(stored && stored->is_object());
            EXPECT_EQ(stored->value(kPendingValidationKey, Json()), table);
        }
        // The original bytes were kept aside once, under one name, however often it was tried.
        EXPECT_EQ(readFile(path + ".unreadable.1"), broken);
        EXPECT_FALSE(readFile(path + ".unreadable.2"));
        // The next start reads every receipt, and no temporary file of a killed write stays.
        EXPECT_EQ(readFile(path) != broken, c.recovered);
        UserDefaults next(path);
        EXPECT_EQ(next.objectForKey(kPendingValidationKey), table);
        next.synchronize();  // its own write of the recovered store ended
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    setLogSink(std::move(previous));
}

// An XML property list whose dictionary holds "P" and, under "deep", `depth` arrays one in
// the other.
std::string deepXmlPlist(size_t depth, const std::string& prefix = "") {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + prefix +
                       "<key>P</key><string>keep</string><key>deep</key>";
    text.reserve(text.size() + depth * 15 + 64);
    for (size_t i = 0; i < depth; ++i) text += "<array>";
    for (size_t i = 0; i < depth; ++i) text += "</array>";
    return text + "</dict></plist>";
}

// The child of the deep XML test: reads a store and a bundle's Info.plist nested
// LOMVEX_DEEP_XML levels deep, in a process of its own (a crash is the finding).
TEST(HostileFiles, DeepXmlChild) {
    const char* depthText = std::getenv("LOMVEX_DEEP_XML");
    if (!depthText) GTEST_SKIP() << "runs inside the deep XML test";
    const size_t depth = std::strtoul(depthText, nullptr, 10);
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    const std::string bytes = deepXmlPlist(depth);
    std::ofstream(path, std::ios::binary) << bytes;
    createDirectories(directory.path() + "/Game.app");
    std::ofstream(directory.path() + "/Game.app/Info.plist", std::ios::binary) << deepXmlPlist(
        depth, "<key>PyxConfig</key><dict><key>AppId</key><string>1</string></dict>");
    std::vector<std::string> lines;
    auto previous = setLogSink([&](const std::string& line) { lines.push_back(line); });
    {
        // Not whole: kept aside. What lies above the bound is recovered as far as the list
        // was handed to the reader at all.
        UserDefaults store(path);
        const bool recovered = depth <= 4 * size_t(kBinaryPlistMaxNesting);
        EXPECT_EQ(store.objectForKey("P"), recovered ? Json("keep") : Json());
        EXPECT_EQ(readFile(path + ".unreadable.1"), bytes);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "UserDefaults: the store " + path +
                                    " cannot be read whole; kept as " + path + ".unreadable.1; " +
                                    (recovered ? "2 keys recovered" : "nothing recovered"));
        if (recovered) {
            // The deep value is cut where the binary reader would cut it.
            Json expected = Json::array();
            for (int i = 1; i < kBinaryPlistMaxNesting; ++i) expected = Json::array({expected});
            EXPECT_EQ(store.objectForKey("deep"), expected);
        }
    }
    setLogSink(std::move(previous));
    // A bundle's list that cannot be read whole is not read.
    EXPECT_TRUE(Bundle(directory.path() + "/Game.app").infoDictionary().is_null());
    bool complete = true;
    EXPECT_EQ(parsePropertyList(bytes, &complete).has_value(),
              depth <= 4 * size_t(kBinaryPlistMaxNesting));
    EXPECT_FALSE(complete);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(HostileFiles, AnXmlListNestedTooDeepIsNotWholeAndCrashesNothing) {
    // 100,000 levels used to end the process with SIGSEGV (the conversion recursed); 300 and
    // 20,000 levels were read whole, deeper than the binary reader reads.
    if (std::getenv("LOMVEX_DEEP_XML")) GTEST_SKIP();
    test::TemporaryDirectory directory;
    for (size_t depth : {257, 300, 20000, 100000, 1000000}) {
        SCOPED_TRACE(depth);
        const std::string output = directory.path() + "/output";
        const int status = runThisProgram("HostileFiles.DeepXmlChild",
                                          {"LOMVEX_DEEP_XML=" + std::to_string(depth)}, output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "") << "\n"
            << readFile(output).value_or("");
        unlink(output.c_str());
    }
    // At the bound itself the list reads whole.
    bool complete = false;
    auto atBound = parsePropertyList(deepXmlPlist(kBinaryPlistMaxNesting), &complete);
    ASSERT_TRUE(atBound);
    EXPECT_TRUE(complete);
    EXPECT_EQ((*atBound)["P"], "keep");
}

TEST(HostileFiles, AFileThatUnfoldsFarBeyondItsSizeIsUnreadableWithoutBeingUnfolded) {
    // 146 bytes: a store {"k": a0} where each a(i) is the array [a(i+1), a(i+1)], 24 deep: 2^24
    // strings. 190 bytes: dictionaries whose two keys are integers and whose two values are
    // the next such dictionary, 24 deep: nothing can be read, yet every value used to be
    // walked before its key was looked at. Both once took seconds and the first 2 GB.
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    int n = 0;
    for (const std::string name : {"expands-by-shared-references", "broken-keys-walked-again"}) {
        SCOPED_TRACE(name);
        ++n;
        const std::string bytes = corpusFile("plist/" + name);
        ASSERT_FALSE(bytes.empty());
        const long before = peakResidentKiB();
        const auto read = readBinaryPropertyListReporting(bytes);
        EXPECT_FALSE(read.value);
        EXPECT_EQ(read.problem, BinaryPlistProblem::BeyondBounds);
        EXPECT_LT(peakResidentKiB() - before, 64 * 1024);

        // The store treats it as any unreadable one: kept aside, nothing recovered.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> lines;
        auto previous = setLogSink([&](const std::string& line) { lines.push_back(line); });
        {
            UserDefaults store(path);
            EXPECT_TRUE(store.objectForKey("k").is_null());
        }
        setLogSink(std::move(previous));
        const std::string aside = path + ".unreadable." + std::to_string(n);
        EXPECT_EQ(lines, std::vector<std::string>{"UserDefaults: the store " + path +
                                                  " cannot be read whole; kept as " + aside +
                                                  "; nothing recovered"});
        EXPECT_EQ(readFile(aside), bytes);
    }

    // Sharing within the bound reads whole, each shared array read once and copied: twelve
    // levels of [a(i+1), a(i+1)] over "x".
    std::vector<std::string> chain;
    Json expected = "x";
    for (int i = 0; i < 12; ++i) {
        chain.push_back(std::string("\xA2") + char(i + 1) + char(i + 1));
        expected = Json::array({expected, expected});
    }
    chain.push_back("\x51x");
    const auto read = readBinaryPropertyListReporting(binaryPlist(chain));
    EXPECT_EQ(read.problem, BinaryPlistProblem::None);
    EXPECT_EQ(read.value, expected);

    // A shared array read near the top is not copied below the nesting bound: [s, a] where
    // s = [[["x"]]] and a is 254 one-element arrays, one in the other, the last holding s.
    auto r = [](size_t id) { return std::string{char(id >> 8), char(id & 0xFF)}; };
    std::vector<std::string> deep{"\xA2" + r(1) + r(2), "\xA1" + r(3), "\xA1" + r(6),
                                  "\xA1" + r(4),        "\xA1" + r(5), "\x51x"};
    for (size_t i = 0; i < 253; ++i) deep.push_back("\xA1" + r(i + 1 < 253 ? 7 + i : 1));
    const auto shared = readBinaryPropertyListReporting(binaryPlist(deep, 2));
    EXPECT_EQ(shared.problem, BinaryPlistProblem::TooDeep);
    ASSERT_TRUE(shared.value);
    EXPECT_EQ((*shared.value)[0], Json::parse(R"([[["x"]]])"));
}

TEST(HostileFiles, WhatTheFormatDoesNotAllowIsNotReadWhole) {
    // Each file is a dictionary {"k": ...} or close to it (fuzz/corpus/plist_libplist/).
    using P = BinaryPlistProblem;
    const std::pair<const char*, P> refused[] = {
        {"magic-bplist01", P::NotBinary},
        {"magic-bplist0Z", P::NotBinary},
        {"data-key", P::BadKey},
        {"duplicate-key", P::DuplicateKey},
        {"ascii-above-127", P::NonAsciiText},
        {"truncated-date", P::BadObject},
        {"short-date", P::BadObject},
        {"null-marker", P::NotAValue},
        {"fill-marker", P::NotAValue},
        {"bad-dictionary-reference", P::BadReference},
        {"dictionary-key-is-itself", P::BadKey},
        {"set", P::Set},
    };
    for (const auto& [name, problem] : refused) {
        SCOPED_TRACE(name);
        const std::string bytes = corpusFile(std::string("plist_libplist/") + name);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(readBinaryPropertyListReporting(bytes).problem, problem);
        // Only a caller that takes part of a list gets one; the store keeps such a file aside.
        EXPECT_FALSE(parsePropertyList(bytes));
        bool complete = true;
        parsePropertyList(bytes, &complete);
        EXPECT_FALSE(complete);
    }
    // A duplicate key keeps the first value; the other entries are read.
    EXPECT_EQ(readBinaryPropertyListReporting(corpusFile("plist_libplist/duplicate-key")).value,
              (Json{{"k", 1}}));
    EXPECT_EQ(readBinaryPropertyListReporting(
                  binaryDictionary({{"\x51k", std::string(1, '\0')}, {"\x51p", "\x51q"}}))
                  .value,
              (Json{{"p", "q"}}));

    // What it allows: dates and UIDs as null, a surrogate pair, U+0000, integers of every
    // width, 2^64 - 1 in sixteen bytes, reals of four and eight bytes.
    const std::pair<const char*, Json> read[] = {
        {"valid-dictionary", {{"k", "v"}}},
        {"date-and-uid", {{"d", nullptr}, {"u", nullptr}}},
        {"utf16-with-pair-and-nul",
         {{std::string("k") + '\0',
           "\xF0\x9F\x98\x80"
           "AB"}}},
        {"integers-and-reals", Json::array({255, 256, -1, UINT64_MAX, 1.5, -2.25})},
    };
    for (const auto& [name, value] : read) {
        SCOPED_TRACE(name);
        const auto result =
            readBinaryPropertyListReporting(corpusFile(std::string("plist_libplist/") + name));
        EXPECT_EQ(result.problem, P::None);
        EXPECT_EQ(result.value, value);
    }
}

// What the special-file test puts in place of a file.
enum class Special { Fifo, ZeroDevice, Directory, Large, LinkToFile };

const std::pair<Special, const char*> kSpecialNames[] = {
    {Special::Fifo, "fifo"},
    {Special::ZeroDevice, "link to /dev/zero"},
    {Special::Directory, "directory"},
    {Special::Large, "larger than the bound"},
    {Special::LinkToFile, "link to a regular file"},
};

// Puts `kind` at `path`; `content` is what a link to a regular file leads to.
void makeSpecial(Special kind, const std::string& path, const std::string& content) {
    createDirectories(path.substr(0, path.find_last_of('/')));
    switch (kind) {
        case Special::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case Special::ZeroDevice:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case Special::Directory:
            ASSERT_TRUE(createDirectories(path));
            break;
        case Special::Large: {
            // Sparse: one byte beyond the bound, taking no room.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, off_t(kMaxFileReadBytes) + 1), 0);
            close(fd);
            break;
        }
        case Special::LinkToFile:
            std::ofstream(path + ".target", std::ios::binary) << content;
            ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
            break;
    }
}

// The child of the special-file test: LOMVEX_SPECIAL_FILE is "<file>:<kind>" (indices into
// the test's tables); the file is put in place and read as the game or the sandbox reads it.
TEST(HostileFiles, SpecialFileChild) {
    const char* which = std::getenv("LOMVEX_SPECIAL_FILE");
    if (!which) GTEST_SKIP() << "runs inside the special-file test";
    const std::string file = std::string(which).substr(0, std::string(which).find(':'));
    const Special kind = kSpecialNames[std::atoi(std::strchr(which, ':') + 1)].first;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A read without end gives up at 1 GiB more than the process has now, not at the
    // machine's memory.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    setrlimit(RLIMIT_AS, &limit);
#endif
    test::TemporaryDirectory root;
    const std::string bundle = root.path() + "/Game.app", data = root.path() + "/data";
    createDirectories(bundle);
    std::vector<std::string> lines;
    setLogSink([&](const std::string& line) { lines.push_back(line); });
    auto refused = [&](const std::string& path) {
        for (const auto& line : lines)
            if (line.rfind("Files: " + path + " is not read: ", 0) == 0) return true;
        return false;
    };
    const bool followed = kind == Special::LinkToFile;
    const Json stored = {{"k", "v"}};

    if (file == "store") {
        // The defaults store: a link is not followed.
        const std::string path = data + "/Library/Preferences/standardUserDefaults.plist";
        makeSpecial(kind, path, serializePropertyList(stored, PlistFormat::Binary));
        headless::DeviceOptions options;
        options.bundleDirectory = bundle;
        options.dataDirectory = data;
        headless::Device device(options);
        UserDefaults& defaults = ProcessContext::current().userDefaults();
        EXPECT_TRUE(defaults.objectForKey("k").is_null());
        EXPECT_TRUE(refused(path));
        // Kept aside as it is; the store goes on in its place.
        struct stat aside {};
        EXPECT_EQ(lstat((path + ".unreadable.1").c_str(), &aside), 0);
        defaults.setObject("after", "written");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(test::storedValues(path), (Json{{"after", "written"}}));
    } else if (file == "info") {
        // A bundle's Info.plist: a link to a regular file is read.
        makeSpecial(kind, bundle + "/Info.plist",
                    serializePropertyList(Json{{"PyxConfig", {{"AppId", "7"}}}}, PlistFormat::Xml));
        Bundle app(bundle);
        EXPECT_EQ(app.infoDictionary().is_null(), !followed);
        EXPECT_EQ(refused(bundle + "/Info.plist"), !followed);
    } else if (file == "receipt") {
        const std::string path = data + "/StoreKit/sandboxReceipt";
        makeSpecial(kind, path, "RECEIPT");
        headless::DeviceOptions options;
        options.bundleDirectory = bundle;
        options.dataDirectory = data;
        headless::Device device(options);
        EXPECT_EQ(IAPManager::shared()->getReceiptData(),
                  followed ? OptString("UkVDRUlQVA==") : std::nullopt);
        EXPECT_EQ(refused(path), !followed);
    } else if (file == "journal") {
        // The store's journal: a link is not followed, and nothing is kept while it cannot
        // be read.
        const std::string path = data + "/Library/StoreKit/transactions.journal";
        makeSpecial(kind, path, "{}\n");
        SandboxStorefront store(data);
        EXPECT_TRUE(refused(path));
    } else if (file == "sandbox") {
        // The sandbox's data file, named by its owner: a link to a file is read.
        sandbox::SandboxOptions options;
        options.dataFile = root.path() + "/ledger.json";
        makeSpecial(kind, options.dataFile, R"({"orders":[],"next_order":1})");
        sandbox::Sandbox backend(options);
        const std::string problem = backend.dataFileProblem();
        EXPECT_EQ(problem.empty(), followed) << problem;
        if (!followed) {
            EXPECT_EQ(problem.rfind("cannot read the data file " + options.dataFile + ": ", 0), 0u)
                << problem;
        }
    }
    setLogSink(nullptr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(HostileFiles, AnAtomicWriteIsNotCarriedElsewhereByALinkAtItsTemporaryName) {
    // The temporary names are the process id and a counter: one can be foreseen and taken
    // first. A link there used to receive the bytes, and the file became that link.
    test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/store.plist";
    const std::string victim = directory.path() + "/victim.txt";
    std::ofstream(victim) << "keep me";
    std::string planted;
    AtomicWriteHook previous = setAtomicWriteHook([&](const std::string&) {
        if (!planted.empty()) return;
        // The write now under way shows its temporary name; the next write takes the next.
        const std::string prefix = "store.plist.tmp.";
        for (const auto& name :
             listDirectory(directory.path()).value_or(std::vector<std::string>{})) {
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string rest = name.substr(prefix.size());
            const auto dot = rest.find('.');
            planted = directory.path() + "/" + prefix + rest.substr(0, dot + 1) +
                      std::to_string(std::stoul(rest.substr(dot + 1)) + 1);
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        }
    });
    EXPECT_FALSE(writeFileAtomically(path, "one", true));
    ASSERT_FALSE(planted.empty());
    EXPECT_FALSE(writeFileAtomically(path, "two", true));
    setAtomicWriteHook(std::move(previous));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(readFile(path), "two");
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST(HostileFiles, FilesThatAreNotRegularAreRefusedWithoutBlockingOrReadingWithoutEnd) {
    // A defaults store that was a FIFO made device creation wait for ever; one that was a
    // link to /dev/zero read until the allocator gave up; the sandbox's data file the same.
    // Each is read in a child, bounded in time (and, outside the sanitizers, in memory).
    if (std::getenv("LOMVEX_SPECIAL_FILE")) GTEST_SKIP();
    test::TemporaryDirectory directory;
    const char* const files[] = {"store", "info", "receipt", "journal", "sandbox"};
    for (const char* file : files) {
        for (size_t kind = 0; kind < std::size(kSpecialNames); ++kind) {
            SCOPED_TRACE(std::string(file) + ", " + kSpecialNames[kind].second);
            const std::string output = directory.path() + "/output";
            const int status = runThisProgram(
                "HostileFiles.SpecialFileChild",
                {"LOMVEX_SPECIAL_FILE=" + std::string(file) + ":" + std::to_string(kind)}, output,
                30);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "") << "\n"
                << readFile(output).value_or("");
            unlink(output.c_str());
        }
    }
}

TEST(HostileImages, AGifFrameLargerThanItsCanvasIsRefusedWithoutAllocatingIt) {
    // 35 bytes: a 1 x 1 canvas whose one frame says it is 65535 x 65535.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                            std::string(",\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x00", 10) +
                            std::string("\x02\x02\x4C\x01\x00;", 6) +
                            std::string("\x00\x00\x00\x00\x00\x00", 6);
    ASSERT_EQ(gif.size(), 35u);
    test::TestEnvironment env;
    const long before = peakResidentKiB();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(zj_gifWithData(gif));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
    EXPECT_TRUE(
        env.logged("ImageSource: GIF frames need more than 256 MiB of pixels; not decoded"));
}

// A PNG of `width` x `height` grey pixels whose image data is split into the given chunks
// (an empty chunk first, when asked).
std::string png(uint32_t width, uint32_t height, bool emptyFirstChunk) {
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        const uint32_t n = uint32_t(data.size());
        for (int i = 3; i >= 0; --i) out += char((n >> (i * 8)) & 0xFF);
        const std::string body = type + data;
        out += body;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
        for (int i = 3; i >= 0; --i) out += char((crc >> (i * 8)) & 0xFF);
        return out;
    };
    std::string header;
    for (uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) header += char((v >> (i * 8)) & 0xFF);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    // The rows of a small image; a large one gets one row only (it is refused from its header).
    const uint32_t rows = width * height <= 4096 ? height : 1;
    std::string raw;
    for (uint32_t y = 0; y < rows; ++y) raw += '\0' + std::string(width, char(0x80));
    std::string packed(compressBound(uLong(raw.size())), '\0');
    uLongf packedSize = uLongf(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
             reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    packed.resize(packedSize);
    std::string out = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header);
    if (emptyFirstChunk) out += chunk("IDAT", "");
    out += chunk("IDAT", packed) + chunk("IEND", "");
    return out;
}

TEST(HostileImages, StillImagesAreBoundedAndMalformedOnesAreDecodedSafely) {
    test::TestEnvironment env;
    const long before = peakResidentKiB();
    EXPECT_FALSE(Image::imageWithData(png(8192, 8192, false)));
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
    EXPECT_TRUE(env.logged("Image: 8192 x 8192 pixels need more than 64 MiB; not decoded"));

    // A GIF shown as a still image has the still image's bound (found by the fuzzer: a
    // 64514 x 637 canvas, 48 bytes).
    const std::string wideGif =
        readFile(std::string(LOMVEX_SOURCE_DIR) + "/fuzz/corpus/image/gif-still-beyond-the-bound")
            .value_or("");
    ASSERT_EQ(wideGif.size(), 48u);
    EXPECT_FALSE(Image::imageWithData(wideGif));
    EXPECT_TRUE(env.logged("ImageSource: GIF frames need more than 64 MiB of pixels; not decoded"));

    // An empty first image-data chunk is allowed by the format.
    auto image = Image::imageWithData(png(3, 2, true));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 3);
    EXPECT_EQ(image->pixels()[0], 0x80);
    EXPECT_EQ(image->pixels()[3], 0xFF);
    // Cut anywhere, the data gives no image or a whole one, never a crash.
    const std::string whole = png(3, 2, false);
    for (size_t n = 0; n < whole.size(); ++n) Image::imageWithData(whole.substr(0, n));
    EXPECT_FALSE(Image::imageWithData(std::string("\xFF\xD8\xFF\xE0", 4)));
}

// The child: a game that keeps its device in a namespace-scope smart pointer and ends
// normally, so that the device is destroyed after the library's own static objects.
std::unique_ptr<headless::Device> gDevice;

TEST(Shutdown, Child) {
    const char* dir = std::getenv("LOMVEX_SHUTDOWN_CHILD");
    if (!dir) GTEST_SKIP() << "runs inside the shutdown test";
    headless::DeviceOptions options;
    options.bundleDirectory = std::string(dir) + "/Game.app";
    options.dataDirectory = std::string(dir) + "/data";
    gDevice = std::make_unique<headless::Device>(options);
    log("the game ends");
    std::exit(0);
}

TEST(Shutdown, ADeviceInStaticStorageIsDestroyedSafelyAtExit) {
    if (std::getenv("LOMVEX_SHUTDOWN_CHILD")) GTEST_SKIP();
    test::TemporaryDirectory root;
    createDirectories(root.path() + "/Game.app");
    const std::string out = root.path() + "/output";
    const int status =
        runThisProgram("Shutdown.Child", {"LOMVEX_SHUTDOWN_CHILD=" + root.path()}, out);
    const std::string output = readFile(out).value_or("");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    EXPECT_NE(output.find("the game ends"), std::string::npos) << output;
}

}  // namespace
}  // namespace lomvex
