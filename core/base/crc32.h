// CRC-32 (the ISO-HDLC polynomial of zlib, gzip and PNG), computed by zlib, and an output
// stream buffer that passes bytes on to another while it sums them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>

namespace morvalen {

// The CRC-32 of data[0, n) continued from crc (0 to start).
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n);

// Forwards every byte to target unbuffered (its caller buffers) and keeps their CRC-32.
class Crc32Streambuf : public std::streambuf {
public:
    explicit Crc32Streambuf(std::streambuf* target) : target_(target) {}
    std::uint32_t crc() const { return crc_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;  // not owned
    std::uint32_t crc_ = 0;   // of the bytes the target accepted
};

}  // namespace morvalen
