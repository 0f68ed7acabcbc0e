// What a host measures with: slow storage, where every flush to storage takes the set
// delay (recorded here instead of slept), and the timing of the main loop's tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "host/device/SandboxStorefront.h"
#include "lomvex/headless/Device.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory and a flush-wait hook that records each wait's
// seconds, path and calling thread instead of sleeping. The mutex is there because flushes may
// come from threads other than the test's. SetUp sets the delay to 0, so nothing is recorded until
// a test asks for it, and TearDown restores the earlier hook and delay.
struct Measurement : ::testing::Test {
    fs::path root;
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> waits;  // (seconds, path)
    // Holds the thread of each recorded wait, in step with waits, but taken() clears only waits,
    // so this list spans the whole test.
    std::vector<std::thread::id> flushThreads;
    // setFlushWait and setFlushDelay return what they replace, and these keep it for TearDown.
    FlushWait previousWait;
    double previousDelay = 0;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lomvex-slow-storage.XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside pattern's own buffer, so pattern then names the
        // created directory; a failure ends SetUp here.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previousWait = setFlushWait([this](double seconds, const std::string& path) {
            std::lock_guard lock(mutex);
            waits.emplace_back(seconds, path);
            flushThreads.push_back(std::this_thread::get_id());
        });
        previousDelay = setFlushDelay(0);
    }
    void TearDown() override {
        setFlushDelay(previousDelay);
        setFlushWait(std::move(previousWait));
        fs::remove_all(root);
    }
    // Hands back the waits recorded so far and empties the list, so each check sees only the waits
    // since its last call.
    std::vector<std::pair<double, std::string>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(waits, {});
    }
};

// Each case sets its delay, runs its work and must record exactly its waits, in order;
// writeFileAtomically succeeds when it returns false, and its third argument asks for the flushes.
// A negative or infinite delay counts as none.
TEST_F(Measurement, EveryFlushOfAFileOrDirectoryTakesTheDelay) {
    const std::string file = (root / "store.plist").string();
    const std::string directory = root.string();
    struct Case {
        const char* name;
        double delay;
        std::function<void()> work;
        std::vector<std::pair<double, std::string>> waits;
    };
    const std::vector<Case> cases = {
        {"a durable write flushes its file, then its directory",
         0.02,
         [&] { ASSERT_FALSE(writeFileAtomically(file, "a", true)); },
         {{0.02, file}, {0.02, directory}}},
        {"a write that need not be durable flushes nothing",
         0.02,
         [&] { ASSERT_FALSE(writeFileAtomically(file, "b", false)); },
         {}},
        {"a directory's flush",
         0.005,
         [&] { ASSERT_TRUE(syncDirectory(directory)); },
         {{0.005, directory}}},
        {"no delay, no wait", 0, [&] { ASSERT_FALSE(writeFileAtomically(file, "c", true)); }, {}},
        {"a negative delay is none",
         -1,
         [&] { ASSERT_FALSE(writeFileAtomically(file, "d", true)); },
         {}},
        {"an endless delay is none",
         std::numeric_limits<double>::infinity(),
         [&] { ASSERT_FALSE(writeFileAtomically(file, "e", true)); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFlushDelay(c.delay);
        c.work();
        EXPECT_EQ(taken(), c.waits);
    }
}

// While the device lives, its flushDelay applies to the process, and after it is destroyed the
// fixture's 0 is back, so a durable write then records nothing.
TEST_F(Measurement, TheDeviceSlowsItsProcessesStorageWhileItLives) {
    const std::string bundle = (root / "App.app").string();
    const std::string data = (root / "data").string();
    fs::create_directories(bundle);
    fs::create_directories(data);
    headless::DeviceOptions options;
    options.bundleDirectory = bundle;
    options.dataDirectory = data;
    options.virtualClock = true;
    options.scriptedNetwork = true;
    options.flushDelay = 0.02;
    {
        headless::Device device(options);
        // Drops the waits from the device's startup, so only those of the synchronize below are
        // checked.
        taken();
        auto& defaults = ProcessContext::current().userDefaults();
        defaults.setObject("key", "value");
        ASSERT_TRUE(defaults.synchronize());
        const auto waits = taken();
        ASSERT_FALSE(waits.empty());
        for (const auto& [seconds, path] : waits) EXPECT_EQ(seconds, 0.02) << path;
    }
    ASSERT_FALSE(writeFileAtomically((root / "after").string(), "x", true));
    EXPECT_TRUE(taken().empty()) << "the delay outlived the device";
}

// The store keeps its files in a process of its own: a payment is in its files when the
// call returns (a game killed at once loses nothing), and their flushes to storage are
// the store's own thread's, never the caller's.
TEST_F(Measurement, TheSandboxStoreWritesAtOnceAndFlushesOnItsOwnThread) {
    test::TestEnvironment env;
    // Flushes are recorded only while a delay is set; taken() then drops what was already
    // recorded.
    setFlushDelay(0.02);
    taken();
    env.store().addPayment({"com.fenrow.brassvale.gift.tier6", "O-1"});
    {
        // A second storefront on the same data directory, as after a kill, must already see the
        // payment and the same unfinished transactions.
        SandboxStorefront afterAKill(env.dataDirectory());
        ASSERT_EQ(afterAKill.purchases().size(), 1u);
        EXPECT_EQ(afterAKill.unfinishedTransactions(), env.store().unfinishedTransactions());
    }
    const std::string state = env.dataDirectory() + "/Library/StoreKit/transactions.journal";
    // The journal's flush runs on the store's thread after addPayment returns, so a real-clock
    // loop polls for up to 10 s until a wait on that path appears.
    RunLoop waiting(std::make_shared<SteadyClock>());
    ASSERT_TRUE(waiting.runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return std::any_of(waits.begin(), waits.end(),
                               [&](const auto& w) { return w.second == state; });
        },
        10));
    std::lock_guard lock(mutex);
    // Every flush recorded in this test must come from a thread other than the test's.
    for (const auto& thread : flushThreads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(Measurement, TheDevicesMainLoopTimesItsTasksWhenAsked) {
    const std::string data = (root / "data").string();
    fs::create_directories(data);
    headless::DeviceOptions options;
    options.bundleDirectory = root.string();
    options.dataDirectory = data;
    options.virtualClock = true;
    options.scriptedNetwork = true;
    // Turns timing on through the options; the one labelled task must be the only one counted,
    // kept among the slowest with its label as origin.
    options.mainLoopTiming = true;
    headless::Device device(options);
    EXPECT_TRUE(device.mainLoopTimings().enabled);
    device.async([] {}, "the game's task");
    device.runUntilIdle();
    const auto report = device.mainLoopTimings();
    EXPECT_EQ(report.count, 1u);
    ASSERT_EQ(report.slowest.size(), 1u);
    EXPECT_EQ(report.slowest[0].origin, "the game's task");
    device.setMainLoopTiming(false);
    EXPECT_FALSE(device.mainLoopTimings().enabled);
}

}  // namespace
}  // namespace lomvex
