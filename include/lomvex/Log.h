// The SDK's one log function and its sink.
//
// Every log line of the SDK goes through lomvex::log. The default sink writes the line to
// standard error; a host installs its own with setLogSink. Sinks may be called from any
// thread; calls into the sink are serialized.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lomvex/Export.h"

namespace lomvex {

// Receives each log line.
using LogSink = std::function<void(const std::string& line)>;

// Writes a line to the SDK's log (standard error unless a sink is installed).
LOMVEX_EXPORT void log(std::string_view message);

// Installs a sink and returns the previous one. An empty sink restores the default.
LOMVEX_EXPORT LogSink setLogSink(LogSink sink);

// Debug trace lines (the floating ball's drag trace) go to standard output, each text
// written as given; a host or a test may send them elsewhere.
// @{
LOMVEX_EXPORT void trace(std::string_view text);
LOMVEX_EXPORT LogSink setTraceSink(LogSink sink);
// @}

}  // namespace lomvex
