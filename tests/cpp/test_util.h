// Helpers shared by the C++ tests: capture a section's bytes, read them back, damage them.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/binary_io.h"

namespace morvalen::test {

// Bytes that save(writer) produces for obj.
template <class T>
std::string saved_bytes(const T& obj) {
    std::ostringstream out;
    {
        BinaryWriter w(out);
        obj.save(w);
    }
    return out.str();
}

// Loads bytes into obj; returns how many bytes the load consumed.
template <class T>
std::size_t load_bytes(T& obj, const std::string& bytes) {
    BinaryReader r(bytes.data(), bytes.size());
    obj.load(r);
    return r.position();
}

inline std::string truncate_to(const std::string& bytes, std::size_t n) { return bytes.substr(0, n); }

inline std::string flip_byte(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    return bytes;
}

// Little-endian encodings for building expected sections by hand.
inline std::string le_u32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
inline std::string le_u64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }

}  // namespace morvalen::test
