#include "core/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace morvalen {

namespace {

constexpr int kMaxSymlinkHops = 40;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows symbolic links from path to the file they finally name (which may not exist).
std::string resolve_links(std::string path) {
    for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return path;
        std::string link(buf.data(), static_cast<std::size_t>(n));
        path = (!link.empty() && link[0] == '/') ? link : directory_of(path) + "/" + link;
    }
    return path;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);  // best effort: the rename is already visible
        ::close(fd);
    }
}

}  // namespace

bool AtomicFileWriter::open(const std::string& path) {
    path_ = path;
    target_ = resolve_links(path);
    struct stat st {};
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (!exists || S_ISREG(st.st_mode)) {
        const auto slash = target_.rfind('/');
        const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        std::string tmpl = directory_of(target_) + "/." + base + ".tmp-XXXXXX";
        const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0) {
            const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
            fchmod(fd, mode);
            ::close(fd);
            out_.open(tmpl, std::ios::binary | std::ios::trunc);
            if (out_.is_open()) {
                temp_ = tmpl;
                return true;
            }
            std::remove(tmpl.c_str());
        }
    }
    // Devices, pipes, or a directory where no temporary file can be made: write in place.
    out_.open(target_, std::ios::binary | std::ios::trunc);
    return out_.is_open();
}

void AtomicFileWriter::commit() {
    out_.flush();
    const bool written = out_.good();
    out_.close();
    if (!written || out_.fail()) {
        throw std::runtime_error("Cannot write snapshot: " + path_ + " (write failed)");
    }
    if (!temp_.empty()) {
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!synced) {
            throw std::runtime_error("Cannot write snapshot: " + path_ + " (sync failed: " +
                                     std::strerror(errno) + ")");
        }
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
            throw std::runtime_error("Cannot write snapshot: " + path_ + " (rename failed: " +
                                     std::strerror(errno) + ")");
        }
        temp_.clear();
        sync_directory(directory_of(target_));
    }
    committed_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (out_.is_open()) out_.close();
    if (!committed_ && !temp_.empty()) std::remove(temp_.c_str());
}

}  // namespace morvalen
