#include "platform/foundation/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lomvex {
namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "something else";
}

RegularFileRead refused(int error, std::string why) {
    RegularFileRead read;
    read.error = error;
    read.refusal = std::move(why);
    return read;
}

}  // namespace

RegularFileRead readRegularFile(const std::string& path, bool followLinks, std::size_t maxBytes) {
    // Without blocking: opening a FIFO otherwise waits for a writer. No terminal becomes the
    // process's own.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // A link where none is followed (O_NOFOLLOW says ELOOP); a socket cannot be opened.
        if (error == ELOOP && !followLinks && ::lstat(path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode))
            return refused(ELOOP, "a symbolic link, which is not followed there");
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return refused(EINVAL, std::string(kindOf(st.st_mode)) + ", not a regular file");
        RegularFileRead read;
        read.error = error;
        return read;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        RegularFileRead read;
        read.error = errno;
        return read;
    }
    if (!S_ISREG(st.st_mode))
        return refused(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                       std::string(kindOf(st.st_mode)) + ", not a regular file");
    const std::string beyond = "larger than " + std::to_string(maxBytes) + " bytes";
    if (st.st_size < 0 || uint64_t(st.st_size) > maxBytes) return refused(EFBIG, beyond);
    // Room for one byte more than its size, so that its end is seen without growing.
    std::string bytes;
    bytes.resize(std::size_t(st.st_size) + 1);
    std::size_t have = 0;
    // Up to one byte beyond the bound: a file that grew meanwhile is as large as it is now.
    for (;;) {
        if (have == bytes.size()) {
            if (have > maxBytes) return refused(EFBIG, beyond);
            bytes.resize(std::min(maxBytes + 1, std::max<std::size_t>(have * 2, 4096)));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            RegularFileRead read;
            read.error = errno;
            return read;
        }
        if (n == 0) break;
        have += std::size_t(n);
    }
    if (have > maxBytes) return refused(EFBIG, beyond);
    bytes.resize(have);
    RegularFileRead read;
    read.bytes = std::move(bytes);
    return read;
}

}  // namespace lomvex
