// BinaryWriter and BinaryReader: fixed-width little-endian values and arrays, written through
// a buffer and read with a bounds check before every value.
//
//   encoding       u32 and u64 to and from little-endian bytes
//   BinaryWriter   buffered writes of values, strings and arrays
//   BinaryReader   checked reads, and counts bounded by the bytes that remain
#include "core/base/binary_io.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace morvalen {

namespace {

// Multi-byte values pass through the shift encoders and reach write_raw, which either appends to
// buf_ or, for a large block, flushes and writes straight to the stream, so bytes leave in call
// order. Reads go through require, which checks the remaining bytes and advances pos_ in one step,
// and the decoders rebuild the value from the pointer it returns. The stream carries no type tags,
// so a reader has to repeat the writer's sequence of calls. On little-endian hosts arrays skip
// per-element encoding, because their memory already has the stream's layout.
constexpr std::size_t kWriteBufferBytes = 1 << 16;
constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

inline void encode_u32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void encode_u64(unsigned char* p, std::uint64_t v) {
    encode_u32(p, static_cast<std::uint32_t>(v));
    encode_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint32_t decode_u32(const unsigned char* p) {
    // Each byte is widened before its shift; a plain unsigned char would promote to int, where a
    // top byte of 0x80 or more shifted by 24 does not fit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t decode_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(decode_u32(p)) |
           (static_cast<std::uint64_t>(decode_u32(p + 4)) << 32);
}

}  // namespace

// ---------------------------------------------------------------- BinaryWriter

BinaryWriter::BinaryWriter(std::ostream& out) : out_(out) { buf_.reserve(kWriteBufferBytes); }

BinaryWriter::~BinaryWriter() {
    try {
        flush();
    } catch (...) {
        // A destructor must not throw; the stream's state tells the caller.
    }
}

void BinaryWriter::flush() {
    if (!buf_.empty()) {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }
}

void BinaryWriter::write_raw(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    if (n >= kWriteBufferBytes) {  // large blocks bypass the buffer
        // The pending bytes were written earlier, so they must reach the stream before this block
        // does.
        flush();
        out_.write(p, static_cast<std::streamsize>(n));
        return;
    }
    // n is below the buffer size here, so after a flush it fits and buf_ never outgrows its
    // reserved capacity. With 65,530 bytes pending, 6 more fill it to exactly 65,536 and stay
    // buffered, while 8 more flush first.
    if (buf_.size() + n > kWriteBufferBytes) flush();
    buf_.insert(buf_.end(), p, p + n);
}

void BinaryWriter::write_u8(std::uint8_t v) { write_raw(&v, 1); }

void BinaryWriter::write_u32(std::uint32_t v) {
    unsigned char b[4];
    encode_u32(b, v);
    write_raw(b, 4);
}

void BinaryWriter::write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }

void BinaryWriter::write_u64(std::uint64_t v) {
    unsigned char b[8];
    encode_u64(b, v);
    write_raw(b, 8);
}

// Carries the bit pattern, not a converted number: 1.0f goes out as 0x3F800000, and read_f32
// restores the same bits.
void BinaryWriter::write_f32(float v) { write_u32(std::bit_cast<std::uint32_t>(v)); }

void BinaryWriter::write_f64(double v) { write_u64(std::bit_cast<std::uint64_t>(v)); }

void BinaryWriter::write_string(std::string_view s) {
    write_u64(s.size());
    write_raw(s.data(), s.size());
}

void BinaryWriter::write_u32_array(const std::uint32_t* data, std::size_t n) {
    if constexpr (kHostIsLittleEndian) {
        write_raw(data, n * sizeof(std::uint32_t));
    } else {
        for (std::size_t i = 0; i < n; ++i) write_u32(data[i]);
    }
}

void BinaryWriter::write_f32_array(const float* data, std::size_t n) {
    if constexpr (kHostIsLittleEndian) {
        write_raw(data, n * sizeof(float));
    } else {
        for (std::size_t i = 0; i < n; ++i) write_f32(data[i]);
    }
}

// ---------------------------------------------------------------- BinaryReader

BinaryReader::BinaryReader(const void* data, std::size_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(size) {}

void BinaryReader::fail_truncated(const char* what) {
    throw std::runtime_error(std::string("truncated in ") + what);
}

const unsigned char* BinaryReader::require(std::size_t n, const char* what) {
    // Comparing with the remainder avoids pos_ + n, which could wrap for a huge n. With 2 bytes
    // left, a request for 4 throws and pos_ stays where it was.
    if (n > size_ - pos_) fail_truncated(what);
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
}

std::uint8_t BinaryReader::read_u8(const char* what) { return *require(1, what); }

std::uint32_t BinaryReader::read_u32(const char* what) { return decode_u32(require(4, what)); }

std::int32_t BinaryReader::read_i32(const char* what) {
    return static_cast<std::int32_t>(read_u32(what));
}

std::uint64_t BinaryReader::read_u64(const char* what) { return decode_u64(require(8, what)); }

float BinaryReader::read_f32(const char* what) { return std::bit_cast<float>(read_u32(what)); }

double BinaryReader::read_f64(const char* what) { return std::bit_cast<double>(read_u64(what)); }

void BinaryReader::read_raw(void* dst, std::size_t n, const char* what) {
    const unsigned char* p = require(n, what);
    // memcpy requires valid pointers even for zero bytes, and an empty read may come with a null
    // one.
    if (n != 0) std::memcpy(dst, p, n);
}

std::string BinaryReader::read_string(const char* what) {
    // At one byte per record, the length cannot exceed the bytes left, so a corrupt one fails
    // before the string is allocated.
    const std::uint64_t n = read_count(1, what);
    std::string s(static_cast<std::size_t>(n), '\0');
    read_raw(s.data(), s.size(), what);
    return s;
}

void BinaryReader::read_u32_array(std::uint32_t* dst, std::size_t n, const char* what) {
    // Dividing keeps the byte count below from wrapping: with a 64-bit size_t, n = 2^62 times 4 is
    // 0 and would pass require. It also fails before any element of dst is written.
    if (n > remaining() / sizeof(std::uint32_t)) fail_truncated(what);
    if constexpr (kHostIsLittleEndian) {
        read_raw(dst, n * sizeof(std::uint32_t), what);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = read_u32(what);
    }
}

void BinaryReader::read_f32_array(float* dst, std::size_t n, const char* what) {
    if (n > remaining() / sizeof(float)) fail_truncated(what);
    if constexpr (kHostIsLittleEndian) {
        read_raw(dst, n * sizeof(float), what);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = read_f32(what);
    }
}

std::uint64_t BinaryReader::read_count(std::size_t min_record_bytes, const char* what) {
    const std::uint64_t n = read_u64(what);
    // The count's own eight bytes are already consumed, so remaining() covers only the records.
    // With 20 bytes left and records of at least 8, a count of 2 passes and 3 throws.
    if (n > remaining() / min_record_bytes) fail_truncated(what);
    return n;
}

}  // namespace morvalen
