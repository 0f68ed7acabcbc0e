/*
 * Tests how reachability flags become statuses in the probe (TQSDKReachability), the monitor
 * (TQSDKNetworkReachabilityManager) and PyxNetWork's status word and log lines. Most tests set
 * flags through the test environment's network and run its queues until idle. The
 * LinuxReachability tests read the real machine instead. One of them re-runs this binary in a
 * child process with LOMVEX_NETNS_CHILD set. That child unshares its network namespace, adds a
 * default route and reports exit code 77 when it lacks the means to do so.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "host/device/LinuxReachability.h"
#include "net/PyxNetWork.h"
#include "net/TQSDKNetworkReachabilityManager.h"
#include "net/TQSDKReachability.h"
#include "support/TestEnvironment.h"

// The parent test copies this environment into the child it spawns.
extern char** environ;

namespace lomvex {
namespace {

// Short aliases for the flag bits used in the case tables: lowercase c is ConnectionRequired and
// uppercase C is ConnectionOnTraffic.
constexpr ReachabilityFlags R = kReachabilityReachable, W = kReachabilityIsWWAN,
                            c = kReachabilityConnectionRequired,
                            C = kReachabilityConnectionOnTraffic,
                            i = kReachabilityInterventionRequired,
                            D = kReachabilityConnectionOnDemand;

TEST(ReachabilityStatus, ProbeAndMonitorCodeTheSameFlagsDifferently) {
    test::TestEnvironment env;
    auto probePtr = ReachabilityAccess::probe(nullptr);
    TQSDKReachability& probe = *probePtr;
    struct Case {
        ReachabilityFlags flags;
        int probe, monitor;
    };
    // The two codings swap WiFi and WWAN. R|W gives 2 from the probe but 1 from the monitor, and R
    // alone gives 1 and 2. A required connection counts as reachable only with on-traffic or
    // on-demand and no intervention, so R|c gives 0 and R|c|C|i gives 0.
    const Case cases[] = {{R | W | c, 2, 0}, {R | c | C, 1, 2}, {R | c | C | i, 0, 0},
                          {R, 1, 2},         {0, 0, 0},         {R | W, 2, 1},
                          {R | c, 0, 0},     {R | c | D, 1, 2}, {W, 0, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        EXPECT_EQ(probe.networkStatusForFlags(k.flags), k.probe);
        EXPECT_EQ(monitorStatusForFlags(k.flags), k.monitor);
    }
    // W and R come first, then one letter per remaining flag or a dash when it is clear; ~0u sets
    // every letter.
    EXPECT_EQ(reachabilityFlagLine(R | W),
              "ZMSDKReachability Flag Status: WR ------- networkStatusForFlags");
    EXPECT_EQ(reachabilityFlagLine(~0u),
              "ZMSDKReachability Flag Status: WR tcCiDld networkStatusForFlags");
    // Evaluating the first case, R|W|c, logged this line.
    EXPECT_TRUE(env.logged("ZMSDKReachability Flag Status: WR -c----- networkStatusForFlags"));
    // Any status outside 0 to 2, negative or too large, reads as "Unknown".
    const std::pair<int, const char*> texts[] = {{0, "Not Reachable"},
                                                 {1, "Reachable via WWAN"},
                                                 {2, "Reachable via WiFi"},
                                                 {-1, "Unknown"},
                                                 {5, "Unknown"}};
    for (const auto& [status, text] : texts)
        EXPECT_EQ(ZMSDKStringFromNetworkReachabilityStatus(status), text);
}

TEST(ReachabilityStatus, NetworkingStatusProbesTheIPv4ZeroAddress) {
    test::TestEnvironment env;
    const std::pair<std::optional<ReachabilityFlags>, const char*> cases[] = {
        {R, "WIFI"}, {R | W, "4G"}, {R | c, "NO"}, {0, "NO"}, {std::nullopt, "NO"}};
    for (const auto& [flags, word] : cases) {
        env.network().setFlags(flags);
        EXPECT_EQ(PyxNetWork::networkingStatus(), word);
    }
}

// Every reachability notification goes into events, and each must carry no object.
struct MonitorTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<TQSDKNetworkReachabilityManager> monitor =
        TQSDKNetworkReachabilityManager::sharedManager();
    std::vector<std::string> events;

    void SetUp() override {
        env.context().notificationCenter().addObserver(
            ZMSDKNetworkingReachabilityDidChangeNotification, [this](const Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                events.push_back("notification " + n.userInfo.dump());
            });
    }
};

// Right after a start the status is still -1 ("Unknown"). The first read lands asynchronously, and
// only then does the status become 2.
TEST_F(MonitorTest, AStartReadsTheFlagsOnceAndLogsOneLine) {
    env.network().setFlags(R);
    PyxNetWork::startNetWorkMonitor();
    EXPECT_EQ(monitor->networkReachabilityStatus(), -1);
    EXPECT_EQ(monitor->localizedNetworkReachabilityStatusString(), "Unknown");
    ASSERT_TRUE(env.waitFor([&] { return env.logged("PyxSDK netwok WIFI"); }));
    EXPECT_EQ(monitor->networkReachabilityStatus(), 2);
    EXPECT_TRUE(monitor->isReachable());
    EXPECT_TRUE(monitor->isReachableViaWiFi());
    EXPECT_FALSE(monitor->isReachableViaWWAN());
    EXPECT_EQ(env.logCount("PyxSDK netwok WIFI"), 1u);

    // A second start leaves one schedule, and reads (and logs) again.
    PyxNetWork::startNetWorkMonitor();
    // Restarting does not add a second schedule, but it does read the flags and log once more.
    EXPECT_EQ(env.network().scheduledTargets(), 1u);
    ASSERT_TRUE(env.waitFor([&] { return env.logCount("PyxSDK netwok WIFI") == 2; }));
}

TEST_F(MonitorTest, ChangesReachTheStoredStatusTheBlockAndTheNotificationInOrder) {
    // The read made at start-up fails, so draining both queues delivers nothing.
    env.network().setFlags(std::nullopt);  // the start-up read fails: nothing is delivered
    monitor->setReachabilityStatusChangeBlock([&](int status) {
        events.push_back("block " + std::to_string(status) + " stored " +
                         std::to_string(monitor->networkReachabilityStatus()));
    });
    monitor->startMonitoring();
    env.context().globalQueue().drain();
    env.runUntilIdle();
    EXPECT_TRUE(events.empty());

    // Repeating R|W still delivers twice, so identical statuses are not collapsed. For each change
    // the block runs before the notification and already sees the new stored status.
    const std::pair<ReachabilityFlags, int> changes[] = {
        {R | W, 1}, {R | W, 1}, {0, 0}, {R | c | C, 2}};
    for (const auto& [flags, status] : changes) env.network().setFlags(flags);
    env.runUntilIdle();
    std::vector<std::string> expected;
    for (const auto& [flags, status] : changes) {
        expected.push_back("block " + std::to_string(status) + " stored " + std::to_string(status));
        expected.push_back("notification {\"ZMSDKNetworkingReachabilityNotificationStatusItem\":" +
                           std::to_string(status) + "}");
    }
    EXPECT_EQ(events, expected);

    monitor->stopMonitoring();
    env.network().setFlags(R);
    env.runUntilIdle();
    // After stopMonitoring, a new flag change reaches neither the block nor the observer.
    EXPECT_EQ(events.size(), expected.size());
    EXPECT_EQ(monitor->networkReachabilityStatus(), 2);
}

TEST_F(MonitorTest, StatusLogLinesAndStoppingANeverStartedMonitor) {
    // A manager that was never started tolerates stop and keeps status -1. A null target yields
    // neither a monitor nor a manager.
    auto other = TQSDKNetworkReachabilityManager::managerForDomain("sdk.example.com");
    ASSERT_TRUE(other);
    other->stopMonitoring();
    EXPECT_EQ(other->networkReachabilityStatus(), -1);
    EXPECT_FALSE(ReachabilityAccess::monitor(nullptr));
    EXPECT_FALSE(TQSDKNetworkReachabilityManager::managerForAddress(nullptr));

    PyxNetWork::startNetWorkMonitor();
    env.context().globalQueue().drain();
    env.runUntilIdle();
    env.clearLog();
    // Each of WWAN, nothing and WiFi produces exactly one log line, in that order.
    for (ReachabilityFlags flags : {R | W, ReachabilityFlags(0), R}) env.network().setFlags(flags);
    env.runUntilIdle();
    EXPECT_EQ(env.logLines(),
              (std::vector<std::string>{"PyxSDK netwok 自带网路", "PyxSDK netwok 没有网络",
                                        "PyxSDK netwok WIFI"}));
    // Stopping through PyxNetWork removes the target's schedule.
    PyxNetWork::stopMonitoring();
    EXPECT_EQ(env.network().scheduledTargets(), 0u);
}

TEST(ReachabilityProbe, TheNotifierPostsWithTheProbeAsSender) {
    test::TestEnvironment env;
    auto probe = TQSDKReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(probe);
    const void* sender = nullptr;
    int posts = 0;
    env.context().notificationCenter().addObserver(kTQSDKReachabilityChangedNotification,
                                                   [&](const Notification& n) {
                                                       sender = n.sender;
                                                       ++posts;
                                                   });
    // Once started, one change posts once, with the probe itself as the sender.
    EXPECT_TRUE(probe->startNotifier());
    env.network().setFlags(R | c);
    env.runUntilIdle();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(sender, probe.get());
    // connectionRequired reads the current flags: after the notifier stops it still follows the
    // change to R, even though no further post arrives.
    EXPECT_TRUE(probe->connectionRequired());
    probe->stopNotifier();
    env.network().setFlags(R);
    env.runUntilIdle();
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(probe->connectionRequired());
    // An empty host name yields no probe.
    EXPECT_FALSE(TQSDKReachability::reachabilityWithHostName(""));
}

TEST(ReachabilityProbe, ANotifierThatCannotHearChangesSaysSo) {
    test::TestEnvironment env;
    // A socket factory that returns -1 stands for a system without a netlink route socket.
    auto deaf = std::make_shared<LinuxReachability>([] { return -1; });
    auto target = deaf->targetForHostName("example.com");
    ASSERT_TRUE(target);
    auto probe = ReachabilityAccess::probe(target);
    EXPECT_FALSE(probe->startNotifier());
    EXPECT_FALSE(target->isScheduled());
    EXPECT_TRUE(
        env.logged("LinuxReachability: route changes cannot be heard (no netlink route socket)"));
    // The monitor keeps its status block where callers can read it.
    auto monitor = TQSDKNetworkReachabilityManager::manager();
    // The status block is empty until it is set. Afterwards, calling the getter's block directly
    // reaches the caller's function.
    EXPECT_FALSE(monitor->networkReachabilityStatusBlock());
    int heard = -2;
    monitor->setReachabilityStatusChangeBlock([&](int status) { heard = status; });
    ASSERT_TRUE(monitor->networkReachabilityStatusBlock());
    monitor->networkReachabilityStatusBlock()(2);
    EXPECT_EQ(heard, 2);
}

// The machine's own state: Reachable exactly when `ip` shows an IPv4 default route.
TEST(LinuxReachability, ReadsThisMachinesDefaultRoute) {
    // When ip prints a default route, the zero address must read as reachable; loopback always
    // reads reachable and local.
    FILE* pipe = popen("ip -4 route show default 2>/dev/null", "r");
    if (!pipe) GTEST_SKIP() << "the ip command is not available";
    char buffer[256];
    const bool hasDefault = fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    auto source = std::make_shared<LinuxReachability>();
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    auto flags = source->targetForAddress(reinterpret_cast<sockaddr*>(&zero))->flags();
    ASSERT_TRUE(flags);
    EXPECT_EQ(bool(*flags & R), hasDefault);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(*source->targetForAddress(reinterpret_cast<sockaddr*>(&loopback))->flags(),
              R | kReachabilityIsLocalAddress);
}

// Runs inside a fresh network namespace (started by the test below): a default route that
// appears is heard on the run loop.
TEST(LinuxReachabilityNamespace, ChildHearsARouteAppear) {
    // Runs only inside the child. Exit code 77 bypasses gtest so the parent can turn a missing
    // privilege or a missing ip command into a skip.
    if (!std::getenv("LOMVEX_NETNS_CHILD")) GTEST_SKIP() << "runs inside the namespace test";
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(77);
    RunLoop loop(std::make_shared<SteadyClock>());
    auto source = std::make_shared<LinuxReachability>();
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    auto target = source->targetForAddress(reinterpret_cast<sockaddr*>(&zero));
    // A fresh namespace has no default route, so the zero address starts with no flags at all.
    ASSERT_EQ(target->flags(), ReachabilityFlags(0));
    std::optional<ReachabilityFlags> heard;
    ASSERT_TRUE(target->schedule(loop, [&](ReachabilityFlags flags) { heard = flags; }));
    if (std::system(
            "ip link set lo up && ip link add lvx0 type veth peer name lvx1 && "
            "ip addr add 10.77.0.1/24 dev lvx0 && ip link set lvx0 up && ip link set lvx1 up && "
            "ip route add default via 10.77.0.2 dev lvx0") != 0)
        std::_Exit(77);
    ASSERT_TRUE(loop.runUntil([&] { return heard && (*heard & R); }, 10));
    // The change is heard as plain R, with no WWAN bit.
    EXPECT_EQ(*heard, R);
    sockaddr_in neighbour{};
    neighbour.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.9", &neighbour.sin_addr);
    EXPECT_EQ(*source->targetForAddress(reinterpret_cast<sockaddr*>(&neighbour))->flags(),
              R | kReachabilityIsDirect);
}

TEST(LinuxReachabilityNamespace, HearsAChangeInANamespaceItMade) {
    // Skipping inside the child keeps the child from spawning children of its own.
    if (std::getenv("LOMVEX_NETNS_CHILD")) GTEST_SKIP();
    std::string self = "/proc/self/exe",
                filter = "--gtest_filter=LinuxReachabilityNamespace.ChildHearsARouteAppear";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env{"LOMVEX_NETNS_CHILD=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the child's signal that namespaces could not be made. Any other non-zero exit is a
    // real failure.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "network namespaces cannot be made here (needs root and the ip command)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed; see its output above";
}

}  // namespace
}  // namespace lomvex
