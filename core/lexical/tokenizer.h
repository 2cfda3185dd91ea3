// Splits a text into lowercased alphanumeric terms, byte by byte, under the process's
// current C locale. The same rules serve indexing and querying; for_each_term is the
// allocation-free form that the index uses, tokenize the list-returning one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen {

namespace tokenizer_detail {

constexpr std::uint16_t kUnclassified = 0xFFFF;  // byte not looked up yet in this call
constexpr std::uint16_t kTermFlag = 0x100;       // set for term bytes; low 8 bits = lowered byte

// kTermFlag | (tolower(byte) & 0xFF) when isalnum(byte), else 0, both asked of the C
// library under the current locale.
std::uint16_t classify_byte(unsigned char byte);

}  // namespace tokenizer_detail

// Calls emit(std::string_view term) for every term of text, in order of occurrence,
// repeats included. A term is a maximal run of bytes that isalnum accepts (tested on the
// unsigned byte value), each byte replaced by the low 8 bits of tolower; every other byte
// separates terms. `buffer` is working space, grown to text.size() when shorter; the view
// passed to emit points into it and is valid only during the call, and emit must not
// touch the buffer.
//
// Each call classifies a byte value through isalnum/tolower the first time it meets it
// and remembers the answer in a table local to the call, so results always follow the
// locale current at the call, while a text costs one library lookup per distinct byte
// value instead of two per byte.
template <class Emit>
void for_each_term(std::string_view text, std::string& buffer, Emit&& emit) {
    using namespace tokenizer_detail;
    std::uint16_t classes[256];
    std::memset(classes, 0xFF, sizeof classes);  // every entry kUnclassified
    if (buffer.size() < text.size()) buffer.resize(text.size());
    char* const term = buffer.data();
    std::size_t length = 0;  // bytes of the current term
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        std::uint16_t cls = classes[byte];
        if (cls == kUnclassified) [[unlikely]] {
            cls = classes[byte] = classify_byte(byte);
        }
        if (cls & kTermFlag) {
            term[length++] = static_cast<char>(cls & 0xFF);
        } else if (length != 0) {
            emit(std::string_view(term, length));
            length = 0;
        }
    }
    if (length != 0) emit(std::string_view(term, length));
}

// The terms of text as owned strings, in order of occurrence, repeats included.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace morvalen
