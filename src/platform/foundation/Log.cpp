#include "lomvex/Log.h"

#include <cstdio>
#include <mutex>

namespace lomvex {
namespace {

// A replaceable sink with a default destination. Calls into the sinks are serialized.
struct Channel {
    LogSink sink;
    FILE* fallback;
    bool newline;
};

// Made once and never destroyed: a game may log, or tear the SDK down, from its own
// static destructors, after ours would have run.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Channel& logChannel() {
    static auto* channel = new Channel{nullptr, stderr, true};
    return *channel;
}

Channel& traceChannel() {
    static auto* channel = new Channel{nullptr, stdout, false};
    return *channel;
}

void write(Channel& channel, std::string_view text) {
    std::lock_guard lock(sinkMutex());
    if (channel.sink) {
        channel.sink(std::string(text));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), channel.fallback);
    if (channel.newline) std::fputc('\n', channel.fallback);
    std::fflush(channel.fallback);
}

LogSink replace(Channel& channel, LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(channel.sink);
    channel.sink = std::move(sink);
    return previous;
}

}  // namespace

void log(std::string_view message) {
    write(logChannel(), message);
}
LogSink setLogSink(LogSink sink) {
    return replace(logChannel(), std::move(sink));
}
void trace(std::string_view text) {
    write(traceChannel(), text);
}
LogSink setTraceSink(LogSink sink) {
    return replace(traceChannel(), std::move(sink));
}

}  // namespace lomvex
