// The tokenizer's byte classes and its whole-text form, which collects every term.
#include "core/lexical/tokenizer.h"

#include <cctype>

namespace morvalen {

namespace tokenizer_detail {

std::uint16_t classify_byte(unsigned char byte) {
    const int value = byte;  // never a negative argument
    if (!std::isalnum(value)) return 0;
    return static_cast<std::uint16_t>(kTermFlag | static_cast<unsigned char>(std::tolower(value)));
}

}  // namespace tokenizer_detail

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> terms;
    // Terms are assembled in one buffer as long as the text, so no term ever reallocates,
    // and each is stored at its exact length: short terms stay in the string's inline buffer.
    std::string buffer;
    for_each_term(text, buffer, [&terms](std::string_view t) { terms.emplace_back(t); });
    return terms;
}

}  // namespace morvalen
