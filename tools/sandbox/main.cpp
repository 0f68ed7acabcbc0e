// lomvex-sandbox: serves the operator sandbox alone, so that any build can point at it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sandbox.h"

using lomvex::sandbox::Sandbox;
using lomvex::sandbox::SandboxOptions;

static void usage() {
    std::fprintf(stderr,
                 "usage: lomvex-sandbox [--port N] [--host ADDRESS] [--fault MODE] [--data FILE]\n"
                 "  --data FILE  keep orders and the receipt ledger in FILE across restarts\n"
                 "  fault modes: %s\n",
                 lomvex::sandbox::faultNames().c_str());
}

int main(int argc, char** argv) {
    SandboxOptions options;
    options.port = 8480;
    auto fault = lomvex::sandbox::Fault::None;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--host") {
            options.host = next();
        } else if (arg == "--data") {
            options.dataFile = next();
        } else if (arg == "--fault") {
            auto parsed = lomvex::sandbox::parseFault(next());
            if (!parsed) {
                usage();
                return 2;
            }
            fault = *parsed;
        } else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Sandbox sandbox(options);
    if (!sandbox.start()) {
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
    sigwait(&signals, &signal);
    std::printf("lomvex-sandbox: stopping\n");
    sandbox.stop();
    return 0;
}
