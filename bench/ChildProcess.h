// A program run as a child of a benchmark, spoken to in lines: what is written goes to its
// standard input, its standard output is read a line at a time (with a bound). Its standard
// error is the benchmark's. The child is ended (and waited for) when the object goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lomvex::bench {

class ChildProcess {
public:
    // Starts `arguments[0]` with `arguments`; running() tells whether it started.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // Writes `line` and a newline to the child's input.
    bool writeLine(const std::string& line);
    // The child's next line of output (without its newline), waiting at most
    // `timeoutSeconds`; nullopt on time-out or at the end of its output.
    std::optional<std::string> readLine(double timeoutSeconds);
    // The first line that begins with `key` and a space: what follows, as a number; nullopt
    // when the child says "error ..." or ends first, or time runs out. `why` gets the reason.
    std::optional<double> readFigure(const std::string& key, double timeoutSeconds,
                                     std::string* why = nullptr);
    // Closes the child's input and waits for it to end: its exit status, or -1.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace lomvex::bench
