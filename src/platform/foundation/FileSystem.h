// Files: directory listings, whole-file reads and atomic writes.
#pragma once

#include "platform/HostApi.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/foundation/RegularFile.h"

namespace lomvex {

// Appends a path component with one "/" between them.
LOMVEX_HOST_API std::string appendPathComponent(const std::string& directory,
                                                const std::string& component);

// The names in `directory` (top level only, "." and ".." left out), in the order the file
// system lists them; nullopt and `error` on failure.
std::optional<std::vector<std::string>> listDirectory(const std::string& directory,
                                                      Error* error = nullptr);
// How a file is read (see RegularFile.h): whether a link at its path is followed (not where
// the file is one the process replaces itself, so a link there is none of its own), and the
// most that is read.
struct ReadOptions {
    bool followLinks = true;
    size_t maxBytes = kMaxFileReadBytes;
};
// The whole content of the regular file at `path`, read without blocking and up to the
// bound; nullopt and `error` on failure. A file that is there but is not read (not a regular
// file, a link not followed, beyond the bound) is told in a log line that names it:
// "Files: PATH is not read: a FIFO, not a regular file".
LOMVEX_HOST_API std::optional<std::string> readFile(const std::string& path, Error* error = nullptr,
                                                    const ReadOptions& options = {});

// Writes `bytes` to `path` atomically: a temporary file beside it, then a rename, so that
// readers and crashes see the old or the new content, never a mix. With `durable`, the
// file and its directory are flushed to storage before returning; a failed flush of the
// directory is an error although the new content is already in place (it may not survive
// a power cut).
LOMVEX_HOST_API std::optional<Error> writeFileAtomically(const std::string& path,
                                                         std::string_view bytes, bool durable);

// Writes `bytes` over the file at `path` in place (made when missing), then cuts it to
// their length: no new file and no rename, but not atomic either. For a file that is made
// again from another one when a crash leaves it torn. Anything but a regular file at the
// path is an error, found without waiting on it.
LOMVEX_HOST_API std::optional<Error> overwriteFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that atomic writes of `path` by processes no longer running
// left beside it (a process killed in the middle of a write); returns how many went.
size_t removeStaleTemporaryFiles(const std::string& path);

// Called inside every atomic write, after the new content is on storage and before it
// replaces the old, with the path (tests stop the process there). Returns the hook it
// replaces; nullptr removes it.
using AtomicWriteHook = std::function<void(const std::string& path)>;
AtomicWriteHook setAtomicWriteHook(AtomicWriteHook hook);
// Flushes a directory's entries (a rename into it) to storage.
LOMVEX_HOST_API bool syncDirectory(const std::string& directory);
// Flushes a file's content to storage; false when it cannot be opened or flushed.
LOMVEX_HOST_API bool syncFile(const std::string& path);

// Slow storage, for a host that models a phone's: every flush to storage (of an atomic
// durable write's file and of its directory, of syncFile and syncDirectory) then also takes
// `seconds` on the flushing thread. 0 (the default) or less: no delay. Returns the previous delay.
LOMVEX_HOST_API double setFlushDelay(double seconds);
// How a flush delay is spent, with the path flushed: sleeping, unless a test records it
// instead. Returns the function it replaces; nullptr restores sleeping.
using FlushWait = std::function<void(double seconds, const std::string& path)>;
LOMVEX_HOST_API FlushWait setFlushWait(FlushWait wait);
// Storage that fails: every flush to storage first asks `fault` with the path flushed (for
// an atomic write's file, the path it is written to; for its directory, the directory), and
// fails with the error number it returns (0: the flush goes ahead). Returns the function it
// replaces; nullptr removes it.
using FlushFault = std::function<int(const std::string& path)>;
FlushFault setFlushFault(FlushFault fault);
// Storage that fails at the other steps of an atomic write: before its content goes to the
// temporary file (Write: a full disk) and before the rename (Rename), `fault` is asked with
// the step and the path written, and the step fails with the error number it returns (0:
// it goes ahead); flushes ask it too (Flush), after the flush fault. Returns the function it
// replaces; nullptr removes it.
enum class StorageStep { Write, Flush, Rename };
using StorageFault = std::function<int(StorageStep step, const std::string& path)>;
StorageFault setStorageFault(StorageFault fault);
// Creates a directory and its parents; true when it exists afterwards.
LOMVEX_HOST_API bool createDirectories(const std::string& directory);

Error posixError(int code, const std::string& path);

}  // namespace lomvex
