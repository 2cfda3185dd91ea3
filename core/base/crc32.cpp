// CRC-32 through zlib's crc32_z, which takes lengths beyond 4 GiB in one call.
#include "core/base/crc32.h"

#include <zlib.h>

namespace morvalen {

// Both output paths of the stream buffer meet in xsputn, overflow by passing its single character
// there, so forwarding and summing happen in one place.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), n));
}

Crc32Streambuf::int_type Crc32Streambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize Crc32Streambuf::xsputn(const char* s, std::streamsize n) {
    const std::streamsize written = target_->sputn(s, n);
    // Sums only the accepted prefix: if the target takes 3 of 10 bytes, crc_ covers those 3.
    if (written > 0) crc_ = crc32(crc_, s, static_cast<std::size_t>(written));
    return written;
}

}  // namespace morvalen
