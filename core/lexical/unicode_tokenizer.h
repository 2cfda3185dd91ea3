// Splits a UTF-8 text into terms by Unicode rules: NFKC normalisation with full case folding,
// words made of letters and decimal digits, and Han, Hiragana, Katakana and Hangul text cut
// into overlapping two-character terms. ASCII text takes a table-driven path.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <vector>

namespace morvalen {

namespace unicode_tokenizer_detail {

// The lowered byte for an ASCII letter or digit, 0 for every other ASCII byte.
extern const std::array<unsigned char, 128> kAsciiTerms;

// True for a byte that ends any term whatever surrounds it: an ASCII byte other than a
// letter or digit. No normalisation joins such a byte with a neighbour into a letter, so
// a text can be split there and each part analysed alone.
inline bool is_hard_separator(unsigned char byte) { return byte < 0x80 && kAsciiTerms[byte] == 0; }

using EmitFunction = void (*)(void* context, std::string_view term);

// Emits the terms of a piece of text that holds no hard separator, through emit(context,
// term); the view is valid only during the call. Invalid UTF-8 sequences separate terms.
void piece_terms(std::string_view piece, EmitFunction emit, void* context);

}  // namespace unicode_tokenizer_detail

// Calls emit(std::string_view term) for every term of text, in order of occurrence, repeats
// included:
//   - the text is normalised to NFKC with full case folding ("Straße" and "STRASSE" both
//     give "strasse", "ＣＡＦÉ" gives "café") and default-ignorable characters are dropped
//     (a soft hyphen does not split a word);
//   - a word is a run of letters (categories L*) and decimal digits (Nd), with the marks
//     (M*) that follow them; every other character separates words;
//   - a run of Han, Hiragana, Katakana or Hangul letters gives each pair of neighbours as a
//     term ("東京都" gives "東京" and "京都"), and a lone such letter gives itself;
//   - a byte sequence that is not valid UTF-8 separates terms.
// On ASCII text the terms are those of for_each_term in the C locale. `buffer` is working
// space, grown to text.size() when shorter; views passed to emit are valid only during the
// call, and emit must not touch the buffer nor tokenise on the same thread.
template <class Emit>
void for_each_unicode_term(std::string_view text, std::string& buffer, Emit&& emit) {
    using namespace unicode_tokenizer_detail;
    if (buffer.size() < text.size()) buffer.resize(text.size());
    char* const term = buffer.data();
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t length = 0;  // bytes of the current ASCII term
    std::size_t i = 0;
    while (i < n) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) [[likely]] {
            const unsigned char lowered = kAsciiTerms[byte];
            if (lowered != 0) {
                term[length++] = static_cast<char>(lowered);
            } else if (length != 0) {
                emit(std::string_view(term, length));
                length = 0;
            }
            ++i;
            continue;
        }
        // A non-ASCII byte: the piece from the start of the current term (a following mark
        // may join its last letter) to the next hard separator goes through the tables.
        const std::size_t start = i - length;
        length = 0;
        std::size_t end = i + 1;
        while (end < n && !is_hard_separator(bytes[end])) ++end;
        using Target = std::remove_reference_t<Emit>;
        piece_terms(text.substr(start, end - start),
                    [](void* context, std::string_view t) { (*static_cast<Target*>(context))(t); },
                    const_cast<void*>(static_cast<const void*>(std::addressof(emit))));
        i = end;
    }
    if (length != 0) emit(std::string_view(term, length));
}

// The terms of text by the rule above, as owned strings.
std::vector<std::string> tokenize_unicode(std::string_view text);

}  // namespace morvalen
