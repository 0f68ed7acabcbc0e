/*
 * Runs a program as a child and talks to it in lines. The constructor starts it with posix_spawn,
 * with one close-on-exec pipe wired to its standard input and another to its standard output.
 * writeLine writes to the input pipe; readLine gathers output in `buffered_` until a newline,
 * waiting with poll up to a deadline; readFigure calls readLine until it finds a keyed line or an
 * "error " line. wait() and the destructor first close the input, which tells the child to end,
 * and then reap it. A value of -1 in `pid_`, `input_` or `output_` means there is no child or the
 * pipe end is closed.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

namespace lomvex::bench {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int in[2], out[2];
    // Returning here leaves `pid_` at -1, so running() is false and no descriptor stays open.
    if (arguments.empty() || pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies made in the child do not carry O_CLOEXEC, so they survive exec while the
    // original pipe ends close; posix_spawn runs `argv[0]` as a path without searching PATH.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end of `out`, or read() would never see end of
    // file after the child exits.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // If the spawn failed, the parent's own ends are closed too, so a child that never ran leaves
    // no descriptors.
    if (pid_ <= 0) {
        close(input_);
        close(output_);
        input_ = output_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    // Asked to end by the end of its input; ended if it does not within a few seconds.
    if (input_ >= 0) close(input_);
    input_ = -1;
    // 500 checks 10 ms apart give the child about five seconds to exit before it is killed.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        usleep(10000);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

bool ChildProcess::writeLine(const std::string& line) {
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        // A short write is resumed from `written`; an error, or a write of nothing, gives false.
        if (n <= 0) return false;
        written += size_t(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        // A line that is already buffered comes back before the deadline is checked, so even a
        // zero timeout returns it.
        if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        // The count is truncated to whole milliseconds, so 0.4 ms left counts as 0 and the call
        // times out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline is checked
        // again.
        if (poll(&ready, 1, int(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        // At end of file or on an error the output is closed; buffered complete lines still come
        // back, and a final fragment with no newline never does.
        if (n <= 0) {
            close(output_);
            output_ = -1;
            continue;
        }
        buffered_.append(chunk, size_t(n));
    }
}

std::optional<double> ChildProcess::readFigure(const std::string& key, double timeoutSeconds,
                                               std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Each readLine gets only the time that is left, so all the lines share one deadline;
        // lines that match neither prefix are dropped.
        auto line = left > 0 ? readLine(left) : std::nullopt;
        if (!line) {
            if (why) *why = "no \"" + key + "\" from " + std::to_string(pid_) + " in time";
            return std::nullopt;
        }
        if (line->rfind("error ", 0) == 0) {
            if (why) *why = line->substr(6);
            return std::nullopt;
        }
        // With key "ms", the line "ms 12.5" gives 12.5, while "msx 3" does not match because a
        // space must follow the key; text that is not a number gives 0.
        if (line->rfind(key + " ", 0) == 0)
            return std::strtod(line->c_str() + key.size() + 1, nullptr);
    }
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    if (input_ >= 0) close(input_);
    input_ = -1;
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal, or a failed waitpid, gives -1.
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lomvex::bench
