// A device that a game leaves to its static destructors: returning from main runs them
// while the SDK's threads may still be at work, and the machine is busy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "platform/foundation/FileSystem.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace lomvex {
namespace {

// Its exit status, or minus the signal that ended it; what it wrote goes to `output`.
int run(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return -1000;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(Shutdown, AnInitialisedDeviceInStaticStorageEndsCleanlyEveryTimeBesideBusyCores) {
    sandbox::Sandbox backend;
    ASSERT_TRUE(backend.start());
    // Every core but one spins, so that the child's threads and its exit interleave.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (unsigned i = 1; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const int runs = LOMVEX_STATIC_DEVICE_RUNS;
    std::map<int, int> statuses;
    std::string failure;  // what the first run that failed wrote
    for (int i = 0; i < runs; ++i) {
        test::TemporaryDirectory work;
        const std::string output = work.path() + "/output";
        const int status =
            run({LOMVEX_STATIC_DEVICE_CHILD, backend.baseUrl(), work.path() + "/app"}, output);
        ++statuses[status];
        if (status != 0 && failure.empty()) failure = readFile(output).value_or("");
    }
    stop = true;
    for (auto& spinner : spinners) spinner.join();
    std::string seen;
    for (const auto& [status, count] : statuses)
        seen += " " + std::to_string(count) + " x " + std::to_string(status);
    EXPECT_EQ(statuses[0], runs) << "exit statuses (negative: the signal; -14: it hung):" << seen
                                 << "\n"
                                 << failure;
}

}  // namespace
}  // namespace lomvex
