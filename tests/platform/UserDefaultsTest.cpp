#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <plist/plist.h>

#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestEnvironment.h"
#include "support/WriteGate.h"

namespace lomvex {
namespace {

// `depth` arrays, one in the other, the innermost holding `bottom`.
Json nested(int depth, Json bottom) {
    Json value = std::move(bottom);
    for (int i = 0; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
}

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
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path).objectForKey("table").size(), size_t(kThreads * kEach));
}

TEST_F(UserDefaultsTest, AnUnreadableStoreStartsEmptyAndIsReplacedOnTheNextSet) {
    createDirectories(directory.path() + "/Library/Preferences");
    std::ofstream(path) << "not a property list";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.objectForKey("k").is_null());
    defaults.setObject("k", "v");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path).objectForKey("k"), "v");
}

TEST_F(UserDefaultsTest, WhatIsSetIsReadBackAfterARestartOrLeftOutWithALogLine) {
    // An order id holding U+0000 (a page's order message can carry any text) as a key of the
    // pending table, and 2^64 - 1: both read back, the store is not set aside.
    const Json pending = {
        {std::string("P") + '\0' + "1", {{"receiptBase64", "UkVD"}, {"n", UINT64_MAX}}}};
    std::vector<std::string> lines;
    auto previous = setLogSink([&](const std::string& line) { lines.push_back(line); });
    {
        UserDefaults defaults(path);
        defaults.setObject("pending", pending);
        EXPECT_TRUE(defaults.synchronize());
        // Nested deeper than the reader reads: left out of the file, with a log line, and
        // the store is not on disk as it is in memory.
        defaults.setObject("deep", nested(300, "bottom"));
        EXPECT_FALSE(defaults.synchronize());
        defaults.setObject("after", "written");
    }
    setLogSink(std::move(previous));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "UserDefaults: values nested deeper than 256 levels are left out of " + path);
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.objectForKey("pending"), pending);
    EXPECT_EQ(reopened.objectForKey("after"), "written");
    EXPECT_EQ(reopened.objectForKey("deep"), nested(kBinaryPlistMaxNesting - 1, Json::array()));
    auto names = listDirectory(directory.path() + "/Library/Preferences");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"defaults.plist"});
}

using test::storedValues;

TEST_F(UserDefaultsTest, ChangesAreSeenAtOnceWrittenInTheBackgroundAndCoalesced) {
    RunLoop loop(std::make_shared<VirtualClock>());
    test::WriteGate gate(path);
    UserDefaults defaults(path, &loop);
    std::vector<std::string> completions;
    defaults.setObject("a", 1);
    defaults.whenDurable(
        [&](bool durable) { completions.push_back(durable ? "a durable" : "a failed"); });
    ASSERT_TRUE(loop.runUntil([&] { return gate.parked(); }, 10));
    // The first write is parked on its way to storage: the caller goes on, readers see every
    // change, and what waits for the write waits while the loop runs.
    defaults.setObject("b", 2);
    defaults.setObject("c", 3);
    defaults.whenDurable(
        [&](bool durable) { completions.push_back(durable ? "c durable" : "c failed"); });
    EXPECT_EQ(defaults.objectForKey("c"), 3);
    EXPECT_FALSE(defaults.idle());
    loop.runUntilIdle();
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(storedValues(path), Json::object());
    // Let go, it is followed by one write that holds both later changes.
    gate.releaseOne();
    ASSERT_TRUE(loop.runUntil([&] { return completions.size() == 1; }, 10));
    EXPECT_EQ(completions, std::vector<std::string>{"a durable"});
    EXPECT_EQ(storedValues(path), (Json{{"a", 1}}));
    ASSERT_TRUE(loop.runUntil([&] { return gate.parked(); }, 10));
    gate.releaseOne();
    ASSERT_TRUE(loop.runUntil([&] { return completions.size() == 2; }, 10));
    EXPECT_EQ(completions, (std::vector<std::string>{"a durable", "c durable"}));
    EXPECT_EQ(storedValues(path), (Json{{"a", 1}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(gate.passed(), 2);
    EXPECT_TRUE(defaults.idle());
    // Asked once everything is on storage, it is told at once (through the loop).
    defaults.whenDurable(
        [&](bool durable) { completions.push_back(durable ? "now durable" : "now failed"); });
    loop.runUntilIdle();
    EXPECT_EQ(completions.back(), "now durable");
}

TEST_F(UserDefaultsTest, AWriteThatFailsIsReportedToWhatWaitsForIt) {
    // The store's directory cannot be made: a file is in its way.
    createDirectories(directory.path() + "/Library");
    std::ofstream(directory.path() + "/Library/Preferences") << "in the way";
    UserDefaults defaults(path);
    std::promise<bool> told;
    defaults.setObject("k", "v");
    defaults.whenDurable([&](bool durable) { told.set_value(durable); });
    auto result = told.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(defaults.objectForKey("k"), "v");
    // Once the way is clear, the writer tries again by itself, with nothing new to write and
    // nobody asking.
    std::filesystem::remove(directory.path() + "/Library/Preferences");
    RunLoop waiting(std::make_shared<SteadyClock>());
    EXPECT_TRUE(waiting.runUntil([&] { return storedValues(path) == Json{{"k", "v"}}; }, 30));
    EXPECT_TRUE(defaults.synchronize());
}

// A write is durable only once the file and then its directory are flushed: a flush that
// does not happen (an I/O error, no space, an interrupted call) is a failed write for
// whatever waits for it, even when the new content is already in place. A directory this
// file system cannot flush at all is not a failure.
TEST_F(UserDefaultsTest, AFlushThatDoesNotHappenIsAFailedWrite) {
    const std::string preferences = directory.path() + "/Library/Preferences";
    struct Case {
        const char* what;
        bool directoryFlush;  // else the file's own
        int error;
        bool durable;
    };
    for (const Case& c :
         {Case{"file, EIO", false, EIO, false}, Case{"directory, EIO", true, EIO, false},
          Case{"directory, ENOSPC", true, ENOSPC, false},
          Case{"directory, EINTR", true, EINTR, false},
          Case{"directory cannot be flushed here, EINVAL", true, EINVAL, true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(directory.path() + "/Library");
        auto faulty = std::make_shared<std::atomic<bool>>(true);
        // Removed however the case ends: a writer may still flush after it.
        struct Restore {
            FlushFault previous;
            ~Restore() { setFlushFault(std::move(previous)); }
        } restore{setFlushFault([c, faulty, target = c.directoryFlush ? preferences : path](
                                    const std::string& flushed) {
            return flushed == target && faulty->load() ? c.error : 0;
        })};
        auto told = std::make_shared<std::promise<bool>>();
        UserDefaults defaults(path);
        defaults.setObject("k", "v");
        defaults.whenDurable([told](bool durable) { told->set_value(durable); });
        auto result = told->get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), c.durable);
        EXPECT_EQ(defaults.synchronize(), c.durable);
        // Once the storage takes flushes again, the store is written and flushed whole.
        faulty->store(false);
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(storedValues(path), (Json{{"k", "v"}}));
    }
}

// A write that fails before its rename (a full disk, a rename refused) leaves the stored
// values as they were, and is a failed write for whatever waits for it, until storage
// takes writes again.
TEST_F(UserDefaultsTest, AWriteOrRenameThatFailsLeavesTheStoredValuesAndIsAFailedWrite) {
    struct Case {
        const char* what;
        StorageStep step;
        int error;
    };
    for (const Case& c : {Case{"write, ENOSPC", StorageStep::Write, ENOSPC},
                          Case{"rename, EIO", StorageStep::Rename, EIO},
                          Case{"flush, EIO", StorageStep::Flush, EIO}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(directory.path() + "/Library");
        {
            UserDefaults defaults(path);
            defaults.setObject("kept", "before");
            ASSERT_TRUE(defaults.synchronize());
        }
        auto faulty = std::make_shared<std::atomic<bool>>(true);
        struct Restore {
            StorageFault previous;
            ~Restore() { setStorageFault(std::move(previous)); }
        } restore{setStorageFault(
            [c, faulty, target = path](StorageStep step, const std::string& written) {
                return step == c.step && written == target && faulty->load() ? c.error : 0;
            })};
        auto told = std::make_shared<std::promise<bool>>();
        UserDefaults defaults(path);
        defaults.setObject("k", "v");
        defaults.whenDurable([told](bool durable) { told->set_value(durable); });
        auto result = told->get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(result.get());
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_EQ(storedValues(path), (Json{{"kept", "before"}}));
        // No temporary file of the failed writes is left beside the store.
        EXPECT_EQ(listDirectory(directory.path() + "/Library/Preferences"),
                  std::vector<std::string>{"defaults.plist"});
        faulty->store(false);
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(storedValues(path), (Json{{"kept", "before"}, {"k", "v"}}));
    }
}

// The storage hooks are swapped while other threads flush (a test restores its hook while the
// defaults' writer may still be flushing): a flush that took the old hook runs it whole.
TEST_F(UserDefaultsTest, AFlushHookSwappedWhileFlushesRunIsNeverRunHalfGone) {
    const std::string file = directory.path() + "/flushed";
    ASSERT_FALSE(writeFileAtomically(file, "x", false));
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
        while (!done.load()) {
            EXPECT_TRUE(syncFile(file));
            flushes.fetch_add(1);
        }
    });
    FlushFault original = setFlushFault(nullptr);
    for (int i = 0; i < 2000 || flushes.load() < 200; ++i) {
        // A hook with state of its own, so that a half-gone one is noticed.
        auto state = std::make_shared<std::string>(64, 'k');
        setFlushFault([state](const std::string&) { return state->size() == 64 ? 0 : EIO; });
    }
    done = true;
    flusher.join();
    setFlushFault(std::move(original));
}

// A value the file cannot hold (nested too deeply) is another key's matter: what waits for
// its own change is told the file was written, while synchronize reports the store is not
// on disk whole.
TEST_F(UserDefaultsTest, AValueLeftOutDoesNotFailTheWritesOfOtherKeys) {
    UserDefaults defaults(path);
    defaults.setObject("game", nested(300, "bottom"));
    defaults.setObject("sdk", "entry");
    std::promise<bool> told;
    defaults.whenDurable([&](bool durable) { told.set_value(durable); });
    auto result = told.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(storedValues(path).value("sdk", ""), "entry");
    EXPECT_FALSE(defaults.synchronize());
}

// The loop driven by hand waits for the writes that its tasks wait for, not for those that
// another thread goes on making.
TEST(ProcessContextDrive, RunningTheLoopUntilIdleIsNotHeldByAnotherThreadsWrites) {
    test::TestEnvironment env;
    auto& defaults = env.context().userDefaults();
    std::atomic<bool> stop{false};
    std::thread game([&] {
        for (int i = 0; !stop; ++i) defaults.setObject("game", i);
    });
    bool stored = false;
    defaults.setObject("sdk", "entry");
    defaults.whenDurable([&](bool durable) { stored = durable; });
    for (int i = 0; i < 20; ++i) env.advance(0.016);
    stop = true;
    game.join();
    EXPECT_TRUE(stored);
}

// A process killed while a write is on its way and another is queued keeps what was on
// storage before them, whole; one that exits normally writes what it queued.
TEST_F(UserDefaultsTest, AKillLosesWhatWasNotOnStorageAndAnExitWritesWhatIsQueued) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes where this test reads
    EXPECT_EXIT(
        {
            UserDefaults defaults(path);
            defaults.setObject("k", 1);
            defaults.synchronize();
            test::WriteGate gate(path);
            defaults.setObject("k", 2);  // on its way, parked
            while (!gate.parked()) std::this_thread::yield();
            defaults.setObject("k", 3);  // queued behind it
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(storedValues(path), (Json{{"k", 1}}));
    EXPECT_EXIT(
        {
            // The write stays parked until the exit has begun: only the exit's own writing
            // of the queue can put it on storage.
            static test::WriteGate* gate = new test::WriteGate(path);
            static UserDefaults* defaults = new UserDefaults(path);
            defaults->setObject("k", 4);
            defaults->setObject("queued", true);
            std::atexit([] { gate->open(); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(storedValues(path), (Json{{"k", 4}, {"queued", true}}));
}

TEST(PropertyList, ReadsXmlAndBinaryAlike) {
    const Json value = {{"PyxConfig", {{"AppId", "10001"}, {"domain", "https://a.b.c"}}},
                        {"n", -5},
                        {"list", {1, "two", false}}};
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        auto parsed = parsePropertyList(serializePropertyList(value, format));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, value);
    }
    EXPECT_FALSE(parsePropertyList("{\"json\": true}"));
    EXPECT_FALSE(parsePropertyList(""));
}

// The nesting found before an XML list is handed to the library is never less than the
// tree the library builds from it (the library frees its tree recursively): random texts of
// tags, comments, declarations, quotes and text, read by both.
TEST(PropertyList, TheXmlNestingScanNeverCountsLessThanTheLibraryBuilds) {
    const char* const pieces[] = {"<plist>",
                                  "</plist>",
                                  "<array>",
                                  "</array>",
                                  "<dict>",
                                  "</dict>",
                                  "<array/>",
                                  "<dict/>",
                                  "<key>",
                                  "</key>",
                                  "<string>",
                                  "</string>",
                                  "k",
                                  "<!--",
                                  "-->",
                                  "<![CDATA[",
                                  "]]>",
                                  "\"",
                                  "<?",
                                  "?>",
                                  ">",
                                  "<",
                                  " ",
                                  "<array a=\"",
                                  "<!DOCTYPE",
                                  "[",
                                  "]>",
                                  "<true/>",
                                  "<integer>1</integer>",
                                  "/",
                                  "</array ",
                                  "<key>a</key>",
                                  "<string>s</string>",
                                  "<array x/>",
                                  "<data>",
                                  "</data>",
                                  "<dict a='",
                                  "'",
                                  ">\"",
                                  "<plist version=\"1.0\">",
                                  "<?xml version=\"1.0\"?>"};
    auto depthOf = [](plist_t root) {
        size_t deepest = 0;
        std::vector<std::pair<plist_t, size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto [node, depth] = stack.back();
            stack.pop_back();
            if (plist_get_node_type(node) == PLIST_ARRAY) {
                deepest = std::max(deepest, depth + 1);
                for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                    stack.emplace_back(plist_array_get_item(node, i), depth + 1);
            } else if (plist_get_node_type(node) == PLIST_DICT) {
                deepest = std::max(deepest, depth + 1);
                plist_dict_iter iter = nullptr;
                plist_dict_new_iter(node, &iter);
                for (;;) {
                    char* key = nullptr;
                    plist_t value = nullptr;
                    plist_dict_next_item(node, iter, &key, &value);
                    if (!key) break;
                    free(key);
                    stack.emplace_back(value, depth + 1);
                }
                free(iter);
            }
        }
        return deepest;
    };
    std::mt19937 random(20240611);
    size_t compared = 0;
    for (int round = 0; round < 200000; ++round) {
        // Every other text of the structural pieces only, which the scan follows more often.
        const size_t kinds = round % 2 ? 8 : std::size(pieces);
        std::string text;
        for (size_t i = 0, n = 1 + random() % 30; i < n; ++i) text += pieces[random() % kinds];
        plist_t root = nullptr;
        plist_from_memory(text.data(), uint32_t(text.size()), &root);
        if (!root) continue;
        if (auto scanned = xmlPropertyListNesting(text)) {
            ++compared;
            ASSERT_GE(*scanned, depthOf(root)) << text;
        }
        plist_free(root);
    }
    EXPECT_GT(compared, 5000u);
}

TEST(PropertyList, TheBinaryWriterRoundTripsEveryShapeTheLibraryReads) {
    Json many = Json::object();
    for (int i = 0; i < 300; ++i) many["k" + std::to_string(i)] = {{"app_id", "10001"}, {"n", i}};
    const std::pair<const char*, Json> cases[] = {
        {"integers of every width",
         Json::array({0, 1, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, int64_t(1) << 62,
                      -1, -300, INT64_MIN, INT64_MAX})},
        {"unsigned beyond the signed range",
         Json::array({uint64_t(INT64_MAX) + 1, UINT64_MAX, uint64_t(7)})},
        {"text holding U+0000",
         Json{{std::string("P") + '\0' + "1", {{"receiptBase64", std::string("a\0", 2)}}},
              {std::string("\0\xC3\xA9", 3), std::string("\0", 1)}}},
        {"reals and booleans", Json::array({0.5, -1e300, 3.0, true, false})},
        {"short and long ASCII", Json::array({"", "a", std::string(14, 'x'), std::string(15, 'y'),
                                              std::string(70000, 'z')})},
        {"text beyond ASCII",
         Json::array({"支付成功", "é", "emoji \xF0\x9F\x98\x80 end", std::string(20, 'a') + "√"})},
        {"shared strings and nesting",
         Json{{"a", {{"b", {{"c", "a"}}}}}, {"b", Json::array({"a", "b", Json::object()})}}},
        {"more than 255 objects", many},
        {"as deep as the reader reads", nested(kBinaryPlistMaxNesting - 1, "bottom")},
        {"empty", Json::object()},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        const Json top = {{"v", value}};
        std::string bytes;
        EXPECT_TRUE(serializeBinaryPropertyList(top, bytes));
        const auto read = readBinaryPropertyListReporting(bytes);
        EXPECT_EQ(read.problem, BinaryPlistProblem::None);
        ASSERT_TRUE(read.value);
        EXPECT_EQ(*read.value, top);
        if (value.is_array() && value[0].is_number_unsigned()) {
            EXPECT_TRUE((*read.value)["v"][1].is_number_unsigned());
        }
    }

    // 2^64 - 1 is a sixteen-byte integer, which the platform library reads as such.
    const std::string bytes = serializePropertyList(Json{{"n", UINT64_MAX}}, PlistFormat::Binary);
    EXPECT_NE(bytes.find(std::string("\x14") + std::string(8, '\0') + std::string(8, '\xFF')),
              std::string::npos);
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), uint32_t(bytes.size()), &node);
    ASSERT_TRUE(node);
    uint64_t n = 0;
    plist_get_uint_val(plist_dict_get_item(node, "n"), &n);
    EXPECT_EQ(n, UINT64_MAX);
    plist_free(node);

    // Deeper than the reader reads: left out, and the write says so; the rest reads whole.
    std::string deep;
    EXPECT_FALSE(
        serializeBinaryPropertyList(Json{{"deep", nested(300, "bottom")}, {"k", "v"}}, deep));
    const auto read = readBinaryPropertyListReporting(deep);
    EXPECT_EQ(read.problem, BinaryPlistProblem::None);
    EXPECT_EQ(read.value,
              (Json{{"deep", nested(kBinaryPlistMaxNesting - 1, Json::array())}, {"k", "v"}}));
    // Nulls are left out; text that is not UTF-8 keeps everything but its bad bytes.
    auto parsed = parsePropertyList(serializePropertyList(Json{{"gone", nullptr},
                                                               {"list", {1, nullptr, 2}},
                                                               {"bad\xFFkey",
                                                                "v\xC3\x28"
                                                                "al"}},
                                                          PlistFormat::Binary));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (Json{{"list", {1, 2}}, {"bad\xEF\xBF\xBDkey", "v\xEF\xBF\xBD(al"}}));
}

}  // namespace
}  // namespace lomvex
