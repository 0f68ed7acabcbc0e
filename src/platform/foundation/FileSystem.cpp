#include "platform/foundation/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "lomvex/Log.h"

namespace lomvex {

Error posixError(int code, const std::string& path) {
    return Error{"NSPOSIXErrorDomain", code, std::string(std::strerror(code)) + ": " + path};
}

std::string appendPathComponent(const std::string& directory, const std::string& component) {
    if (directory.empty()) return component;
    if (directory.back() == '/') return directory + component;
    return directory + "/" + component;
}

std::optional<std::vector<std::string>> listDirectory(const std::string& directory, Error* error) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        if (error) *error = posixError(errno, directory);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::optional<std::string> readFile(const std::string& path, Error* error,
                                    const ReadOptions& options) {
    RegularFileRead read = readRegularFile(path, options.followLinks, options.maxBytes);
    if (read.bytes) return std::move(read.bytes);
    if (!read.refusal.empty()) {
        log("Files: " + path + " is not read: " + read.refusal);
        if (error)
            *error =
                Error{"NSPOSIXErrorDomain", read.error, path + " is not read: " + read.refusal};
    } else if (error) {
        *error = posixError(read.error, path);
    }
    return std::nullopt;
}

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// The installed hooks, one of each type. Shared, so that a call runs the installed hook
// itself (its state included), not a copy.
std::mutex hookMutex;
template <class Hook>
std::shared_ptr<Hook>& installedHook() {
    static auto* hook = new std::shared_ptr<Hook>();  // immortal: writes may come during exit
    return *hook;
}
template <class Hook>
std::shared_ptr<Hook> currentHook() {
    std::lock_guard lock(hookMutex);
    return installedHook<Hook>();
}
template <class Hook>
Hook replaceHook(Hook hook) {
    auto next = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hookMutex);
    std::swap(installedHook<Hook>(), next);
    // A copy: a thread that took the old hook just before may still be running it.
    return next ? *next : Hook();
}

std::atomic<double> flushDelaySeconds{0};

// The error number a test makes `step` of writing `path` fail with, or 0.
int storageFault(StorageStep step, const std::string& path) {
    auto hook = currentHook<StorageFault>();
    return hook ? (*hook)(step, path) : 0;
}

// A flush to storage of `path`, open as `fd`, with the slow storage's delay.
bool flush(int fd, const std::string& path) {
    const int fault = [&] {
        auto hook = currentHook<FlushFault>();
        const int flushFault = hook ? (*hook)(path) : 0;
        return flushFault ? flushFault : storageFault(StorageStep::Flush, path);
    }();
    const bool ok = fault == 0 && fsync(fd) == 0;
    const int saved = fault ? fault : errno;
    if (const double delay = flushDelaySeconds.load(); delay > 0) {
        if (auto wait = currentHook<FlushWait>())
            (*wait)(delay, path);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    errno = saved;
    return ok;
}

}  // namespace

double setFlushDelay(double seconds) {
    return flushDelaySeconds.exchange(std::isfinite(seconds) && seconds > 0 ? seconds : 0);
}

FlushWait setFlushWait(FlushWait wait) {
    return replaceHook(std::move(wait));
}

FlushFault setFlushFault(FlushFault fault) {
    return replaceHook(std::move(fault));
}

StorageFault setStorageFault(StorageFault fault) {
    return replaceHook(std::move(fault));
}

AtomicWriteHook setAtomicWriteHook(AtomicWriteHook hook) {
    return replaceHook(std::move(hook));
}

namespace {
bool syncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool ok = flush(fd, path);
    const int saved = errno;  // why it failed, for the caller
    close(fd);
    errno = saved;
    return ok;
}
}  // namespace

bool syncDirectory(const std::string& directory) {
    return syncPath(directory, O_DIRECTORY);
}

bool syncFile(const std::string& path) {
    return syncPath(path, O_NOFOLLOW);
}

namespace {
// An atomic write's temporary file: "<path>.tmp.<pid>.<n>".
const char* const kTemporaryInfix = ".tmp.";
}  // namespace

size_t removeStaleTemporaryFiles(const std::string& path) {
    const std::string directory = parentOf(path);
    const auto slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + kTemporaryInfix;
    size_t removed = 0;
    for (const auto& name : listDirectory(directory).value_or(std::vector<std::string>{})) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // The writer's process id, then its own counter.
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos ||
            rest.find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        if (pid <= 0 || pid == long(getpid())) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;  // its writer may still be at work
        if (unlink(appendPathComponent(directory, name).c_str()) == 0) ++removed;
    }
    return removed;
}

std::optional<Error> writeFileAtomically(const std::string& path, std::string_view bytes,
                                         bool durable) {
    static std::atomic<unsigned> counter{0};
    const std::string temporary = path + kTemporaryInfix + std::to_string(getpid()) + "." +
                                  std::to_string(counter.fetch_add(1));
    // Made anew, never opened through what lies at the name: a link would carry the bytes
    // elsewhere, a pipe would hold the write. A leftover of an earlier process that had this
    // process's id is removed first.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0)
        fd = open(temporary.c_str(), flags, 0644);
    if (fd < 0) return posixError(errno, path);
    const int writeFault = storageFault(StorageStep::Write, path);
    if (writeFault) errno = writeFault;
    bool ok = !writeFault && writeAll(fd, bytes) && (!durable || flush(fd, path));
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (auto hook = currentHook<AtomicWriteHook>()) (*hook)(path);
    }
    if (ok) {
        if (const int renameFault = storageFault(StorageStep::Rename, path)) {
            ok = false;
            saved = renameFault;
        } else if (rename(temporary.c_str(), path.c_str()) != 0) {
            ok = false;
            saved = errno;
        }
    }
    if (!ok) {
        unlink(temporary.c_str());
        return posixError(saved ? saved : EIO, path);
    }
    // The new content is in place; the rename is durable once the directory is flushed. A
    // flush that did not happen is the write's failure (the caller that asked for durability
    // does not have it, and writing again redoes both), unless this file system cannot do it
    // at all: a directory the process may not open, or one that cannot be flushed here.
    if (durable && !syncDirectory(parentOf(path))) {
        const int error = errno;
        const bool never = error == EACCES || error == EPERM || error == EINVAL ||
                           error == ENOTSUP || error == EOPNOTSUPP || error == EROFS;
        if (!never) return posixError(error ? error : EIO, path);
    }
    return std::nullopt;
}

std::optional<Error> overwriteFile(const std::string& path, std::string_view bytes) {
    // Without blocking (a FIFO there would wait for a reader), and only over a regular file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return posixError(errno, path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Error{"NSPOSIXErrorDomain", EINVAL, "Not a regular file: " + path};
    }
    bool ok = writeAll(fd, bytes) && ftruncate(fd, off_t(bytes.size())) == 0;
    const int saved = errno;
    close(fd);
    if (!ok) return posixError(saved ? saved : EIO, path);
    return std::nullopt;
}

bool createDirectories(const std::string& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    return std::filesystem::is_directory(directory, ec);
}

}  // namespace lomvex
