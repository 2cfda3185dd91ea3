// Read-only view of a whole file's bytes: memory-mapped for regular files (no copy), read
// into memory for pipes and devices. Used to hand a snapshot to BinaryReader.
#pragma once

#include <cstddef>
#include <string>

namespace morvalen {

class MappedFile {
public:
    // Opens and maps path. Returns false (errno set) when the file cannot be opened or read.
    bool open(const std::string& path);
    ~MappedFile();

    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();

    const void* data_ = nullptr;  // first byte of the contents (or of buffer_)
    std::size_t size_ = 0;        // number of bytes
    bool mapped_ = false;         // true when data_ is an mmap region of size_ bytes
    std::string buffer_;          // contents of a file that cannot be mapped
};

}  // namespace morvalen
