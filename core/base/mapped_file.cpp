// MappedFile: a whole file's bytes, mapped when the file is regular, else read into memory.
#include "core/base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvalen {

// Holds one file's contents at a time, with data_ pointing either into a private read-only mapping
// or into buffer_; mapped_ records which, so that release unmaps only a real mapping. Each open
// starts with release, so pointers taken from data() end with the next open or the destructor.
MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (mapped_) munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    buffer_.clear();
}

bool MappedFile::open(const std::string& path) {
    release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Saved before the descriptor is closed, since close may change errno. For a directory
        // fstat succeeded and left no error, so EISDIR is supplied.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = err;
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
            data_ = p;
            size_ = static_cast<std::size_t>(st.st_size);
            mapped_ = true;
            ::close(fd);
            return true;
        }
    }
    // Pipes, devices, empty files and anything mmap refuses: read until end of file.
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so it is simply retried.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            // Drops the partial contents; data_ and size_ are still empty from release.
            buffer_.clear();
            errno = err;
            return false;
        }
        if (n == 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    data_ = buffer_.data();
    size_ = buffer_.size();
    return true;
}

}  // namespace morvalen
