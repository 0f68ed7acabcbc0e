// The engine benchmarks' children: a benchmark that needs a fresh process for a figure (a
// cold start) runs this program again with the arguments below, and reads the figure from
// its output.
#pragma once

#include <optional>

namespace lomvex::bench {

// When `argv` asks for a child's work ("--sdk-cold BASE_URL": the SDK's first login page in
// this fresh process), does it, prints its figures and returns the exit status; nullopt
// otherwise (and always where the desktop host is not built).
std::optional<int> runEngineChild(int argc, char** argv);

}  // namespace lomvex::bench
