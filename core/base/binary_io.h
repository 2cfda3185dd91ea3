// Little-endian binary encoding shared by every store's snapshot section.
// BinaryWriter appends fixed-width values to an output stream through a small buffer;
// BinaryReader is a bounds-checked cursor over bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen {

// Buffered little-endian writer. Values are encoded with shifts, never by dumping
// structs, so the bytes are the same on every host. The stream's state is not checked
// here; the caller decides what a failed stream means.
class BinaryWriter {
public:
    explicit BinaryWriter(std::ostream& out);
    ~BinaryWriter();  // flushes what is still buffered
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    void write_u8(std::uint8_t v);
    void write_u32(std::uint32_t v);
    void write_i32(std::int32_t v);
    void write_u64(std::uint64_t v);
    void write_f32(float v);
    void write_f64(double v);
    // Raw bytes, no length prefix.
    void write_raw(const void* data, std::size_t n);
    // A byte string: u64 length, then the bytes.
    void write_string(std::string_view s);
    // Arrays of fixed-width values, element by element in little-endian order.
    void write_u32_array(const std::uint32_t* data, std::size_t n);
    void write_f32_array(const float* data, std::size_t n);

    // Hands buffered bytes to the stream (does not flush the stream itself).
    void flush();

private:
    std::ostream& out_;            // destination stream, not owned
    std::vector<char> buf_;        // pending bytes; handed to out_ when full
};

// Cursor over (data, bytes remaining). Every read checks the remaining bytes before it
// touches one, and a declared count is checked against what can remain before the caller
// allocates for it. Failures throw std::runtime_error naming what was being read, as in
// "truncated in lexical postings".
class BinaryReader {
public:
    BinaryReader(const void* data, std::size_t size);

    std::uint8_t read_u8(const char* what);
    std::uint32_t read_u32(const char* what);
    std::int32_t read_i32(const char* what);
    std::uint64_t read_u64(const char* what);
    float read_f32(const char* what);
    double read_f64(const char* what);
    // Copies n bytes into dst.
    void read_raw(void* dst, std::size_t n, const char* what);
    // A byte string written by write_string.
    std::string read_string(const char* what);
    void read_u32_array(std::uint32_t* dst, std::size_t n, const char* what);
    void read_f32_array(float* dst, std::size_t n, const char* what);

    // Reads a u64 count of records that each take at least min_record_bytes in the stream
    // and fails unless that many records could still follow. Call it before reserving.
    // requires: min_record_bytes > 0
    std::uint64_t read_count(std::size_t min_record_bytes, const char* what);

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }

    [[noreturn]] static void fail_truncated(const char* what);

private:
    const unsigned char* require(std::size_t n, const char* what);

    const unsigned char* data_;  // first byte of the input, not owned
    std::size_t size_;           // total bytes in the input
    std::size_t pos_ = 0;        // bytes consumed so far; always <= size_
};

}  // namespace morvalen
