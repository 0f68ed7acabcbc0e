// Reading a whole file that others may have put in place: a store another run left, a
// bundle's settings, a receipt, a data file named by its owner. Whatever is found at the
// path, the read neither waits (a FIFO without a writer, a device) nor goes on without end
// (/dev/zero, a file that keeps growing): the file is opened without blocking and, unless a
// link is expected there, without following a link; it is read only when it is a regular
// file, and only up to a bound.
//
// Plain POSIX and nothing else of the project, so that the sandbox program reads its data
// file with it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lomvex {

// The most read of one file unless a caller says otherwise.
constexpr std::size_t kMaxFileReadBytes = std::size_t(64) << 20;

struct RegularFileRead {
    // The whole content, or nullopt when the file was not read.
    std::optional<std::string> bytes;
    // Why not, as an error number: ENOENT when nothing is there, ELOOP for a link that is
    // not followed, EISDIR or EINVAL for what is not a regular file, EFBIG beyond the bound.
    int error = 0;
    // For a file that is there but is not read (not a regular file, a link not followed,
    // beyond the bound): what it is, as "a FIFO, not a regular file". Empty otherwise.
    std::string refusal;
};

RegularFileRead readRegularFile(const std::string& path, bool followLinks = true,
                                std::size_t maxBytes = kMaxFileReadBytes);

}  // namespace lomvex
