#include "lomvex/Log.h"

#include <cstdio>
#include <mutex>

namespace lomvex {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void log(std::string_view message) {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) {
        currentSink()(std::string(message));
        return;
    }
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

namespace {
LogSink& traceSink() {
    static LogSink sink;
    return sink;
}
}  // namespace

void trace(std::string_view text) {
    std::lock_guard lock(sinkMutex());
    if (traceSink()) {
        traceSink()(std::string(text));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

LogSink setTraceSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(traceSink());
    traceSink() = std::move(sink);
    return previous;
}

}  // namespace lomvex
