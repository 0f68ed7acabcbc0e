// lomvex-sandbox: serves the operator sandbox alone, so that any build can point at it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Sandbox.h"

using lomvex::sandbox::Sandbox;
using lomvex::sandbox::SandboxOptions;

// "HH:MM:SS.mmm", local time.
static std::string timeOfDay() {
    // The seconds come from to_time_t and the milliseconds from the epoch count modulo 1000, so
    // 1700000000123 ms gives a fraction of 123.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    // The observer can run for several requests at once, and localtime_r writes into the caller's
    // own tm rather than into shared storage.
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, int(millis));
    return text;
}

static void usage() {
    std::fprintf(stderr,
                 "usage: lomvex-sandbox [--port N] [--host ADDRESS] [--fault MODE] [--data FILE]\n"
                 "                      [--log-requests]\n"
                 "  --port N        listen on port N (8480; 0 picks a free one)\n"
                 "  --data FILE     keep orders and the receipt ledger in FILE across restarts\n"
                 "  --log-requests  print each request received on one line\n"
                 "  fault modes: %s\n"
                 "  GET /sandbox/requests and GET /sandbox/ledger show what arrived, as JSON\n",
                 lomvex::sandbox::faultNames().c_str());
}

int main(int argc, char** argv) {
    SandboxOptions options;
    options.port = 8480;
    auto fault = lomvex::sandbox::Fault::None;
    bool logRequests = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the flag and advances i past it; a flag that ends the command
        // line prints usage and exits with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            // atoi gives 0 for text that is not a number, so "--port x" asks for any free port.
            options.port = std::atoi(next().c_str());
        } else if (arg == "--host") {
            options.host = next();
        } else if (arg == "--data") {
            options.dataFile = next();
        } else if (arg == "--log-requests") {
            logRequests = true;
        } else if (arg == "--fault") {
            auto parsed = lomvex::sandbox::parseFault(next());
            if (!parsed) {
                usage();
                return 2;
            }
            fault = *parsed;
        } else {
            usage();
            // Unknown arguments print usage; only "--help" or "-h" make that a success.
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // SIGINT and SIGTERM are blocked before the sandbox exists, so threads started later inherit
    // the mask and the signal waits for sigwait instead of ending the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Sandbox sandbox(options);
    if (logRequests) {
        // Lines from requests served at once are printed whole, one after the other.
        static std::mutex printing;
        sandbox.setRequestObserver([](const lomvex::sandbox::RecordedRequest& request) {
            const std::string line = timeOfDay() + " " + lomvex::sandbox::requestLine(request);
            std::lock_guard lock(printing);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!sandbox.start()) {
        // A non-empty data-file problem means the data file stopped the start; otherwise the
        // failure is reported as a listen failure.
        if (const std::string problem = sandbox.dataFileProblem(); !problem.empty())
            std::fprintf(stderr, "lomvex-sandbox: not starting: %s\n", problem.c_str());
        else
            std::fprintf(stderr, "lomvex-sandbox: cannot listen on %s:%d\n", options.host.c_str(),
                         options.port);
        return 1;
    }
    sandbox.setFault(fault);
    std::printf("lomvex-sandbox listening on %s (app id %s, client key %s, fault %s)\n",
                sandbox.baseUrl().c_str(), options.appId.c_str(), options.clientKey.c_str(),
                lomvex::sandbox::faultName(fault).c_str());
    std::fflush(stdout);
    int signal = 0;
    // Blocks the main thread until one of the two blocked signals arrives, then stops the sandbox
    // before exiting with 0.
    sigwait(&signals, &signal);
    std::printf("lomvex-sandbox: stopping\n");
    sandbox.stop();
    return 0;
}
