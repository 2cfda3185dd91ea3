// AtomicFileWriter: a target written through a temporary file in its directory, synced and
// renamed over it on commit, or written in place where no temporary file may go.
//
//   path helpers       directory and name, symbolic links followed, temporary names
//   FdBuffer           the stream buffer over the temporary file's descriptor
//   AtomicFileWriter   open (in place or temporary), commit, cleanup on failure
#include "core/base/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace morvalen {

namespace {

constexpr int kMaxSymlinkHops = 40;
constexpr int kMaxTempAttempts = 64;
constexpr std::size_t kBufferBytes = 1 << 16;
// The temporary name is "." + name + ".tmp-" + 12 characters; the name part is cut so that
// the whole stays within NAME_MAX (255) for any target name.
constexpr std::size_t kMaxNameInTemp = 200;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from path to the file they finally name, which may not exist.
// Fails on a link that cannot be read and on a chain longer than the kernel would follow
// (a loop), so that a link is never mistaken for the file it fails to reach.
bool resolve_links(std::string path, std::string& resolved) {
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = std::move(path);
            return true;
        }
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
        std::string link(buf.data(), static_cast<std::size_t>(n));
        path = link[0] == '/' ? link : directory_of(path) + "/" + link;
    }
    return false;
}

// 12 characters from [0-9a-z], from the kernel's random source (or, should that fail, from
// the clock and a counter: uniqueness is still enforced by O_EXCL).
std::string random_suffix() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::uint64_t counter = 0;
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) *
                   0x9E3779B97F4A7C15ULL ^
               (static_cast<std::uint64_t>(getpid()) << 32) ^ ++counter;
    }
    std::string s(12, '0');
    for (char& c : s) {
        c = kAlphabet[bits % 36];
        bits /= 36;
    }
    return s;
}

void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------- FdBuffer

AtomicFileWriter::FdBuffer::FdBuffer() : buf_(kBufferBytes) {
    setp(buf_.data(), buf_.data() + buf_.size());
}

bool AtomicFileWriter::FdBuffer::write_all(const char* p, std::size_t n) {
    if (error_ != 0) return false;
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        if (w == 0) {  // no progress and no reason given
            error_ = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool AtomicFileWriter::FdBuffer::drain() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_.data(), buf_.data() + buf_.size());
    return write_all(buf_.data(), pending);
}

AtomicFileWriter::FdBuffer::int_type AtomicFileWriter::FdBuffer::overflow(int_type ch) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize AtomicFileWriter::FdBuffer::xsputn(const char* s, std::streamsize n) {
    const auto len = static_cast<std::size_t>(n);
    if (len <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), s, len);
        pbump(static_cast<int>(len));
        return n;
    }
    if (!drain()) return 0;
    if (len >= buf_.size()) return write_all(s, len) ? n : 0;  // large blocks skip the buffer
    std::memcpy(pptr(), s, len);
    pbump(static_cast<int>(len));
    return n;
}

int AtomicFileWriter::FdBuffer::sync() { return drain() ? 0 : -1; }

// ---------------------------------------------------------------- AtomicFileWriter

bool AtomicFileWriter::open(const std::string& path) {
    path_ = path;
    if (!resolve_links(path, target_)) return false;
    target_name_ = name_of(target_);
    if (target_name_.empty() || target_name_ == "." || target_name_ == "..") {
        errno = EISDIR;  // the path names a directory
        return false;
    }
    struct stat st {};
    if (stat(target_.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;  // unreachable or a loop further up the path
        return open_temporary(false, 0);
    }
    if (S_ISREG(st.st_mode)) return open_temporary(true, st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return open_in_place();
}

bool AtomicFileWriter::open_in_place() {
    // Not O_TRUNC: a device or pipe has nothing to truncate, and should the path have become
    // a regular file since it was examined, it is refused below rather than cut short.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        close_quietly(fd_);
        return false;
    }
    buf_.attach(fd_);
    return true;
}

bool AtomicFileWriter::open_temporary(bool target_exists, mode_t target_mode) {
    const std::string dir = directory_of(target_);
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {  // a directory that may be written but not listed
        dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0) return false;
    }
    std::string prefix(1, '.');
    prefix.append(target_name_, 0, kMaxNameInTemp).append(".tmp-");
    for (int attempt = 0; attempt < kMaxTempAttempts && fd_ < 0; ++attempt) {
        std::string name = prefix + random_suffix();
        // O_EXCL: the name is new, so this descriptor is the only way the bytes reach it. The
        // kernel applies the process umask to 0666 without anyone changing that umask.
        fd_ = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_name_ = std::move(name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    struct stat st {};
    const bool ok = fd_ >= 0 && fstat(fd_, &st) == 0 &&
                    (!target_exists || fchmod(fd_, target_mode) == 0);
    if (!ok) {
        if (fd_ >= 0) unlinkat(dir_fd_, temp_name_.c_str(), 0);
        temp_name_.clear();
        close_quietly(fd_);
        close_quietly(dir_fd_);
        return false;
    }
    temp_dev_ = st.st_dev;
    temp_ino_ = st.st_ino;
    buf_.attach(fd_);
    return true;
}

bool AtomicFileWriter::temp_is_ours() const {
    struct stat st {};
    return fstatat(dir_fd_, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == temp_dev_ && st.st_ino == temp_ino_;
}

void AtomicFileWriter::fail(const std::string& reason) {
    throw std::runtime_error("Cannot write snapshot: " + path_ + " (" + reason + ")");
}

void AtomicFileWriter::fail(const char* step, int err) {
    fail(std::string(step) + " failed: " + std::strerror(err));
}

void AtomicFileWriter::commit() {
    if (!buf_.drain()) fail("write", buf_.error());
    if (!temp_name_.empty() && fsync(fd_) != 0) fail("sync", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("write", errno);
    if (!temp_name_.empty()) {
        if (!temp_is_ours()) {
            // Someone renamed or replaced the temporary name: what it names now is not what
            // was written, so it is neither renamed into place nor removed.
            temp_name_.clear();
            fail("the temporary file was replaced before the rename");
        }
        if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
            fail("rename", errno);
        }
        temp_name_.clear();
        fsync(dir_fd_);  // best effort: the rename is already visible (EBADF for O_PATH)
    }
    committed_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
    close_quietly(fd_);
    if (!committed_ && !temp_name_.empty() && temp_is_ours()) {
        unlinkat(dir_fd_, temp_name_.c_str(), 0);
    }
    close_quietly(dir_fd_);
}

}  // namespace morvalen
