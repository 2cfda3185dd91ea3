// The analysis rules that turn a text into keyword terms. An index tokenises its documents
// and its queries with the one rule it was built with.
#pragma once

#include <cstdint>

namespace morvalen {

enum class Analysis : std::uint8_t {
    kAscii = 0,    // for_each_term: bytes that isalnum accepts, lowered (tokenizer.h)
    kUnicode = 1,  // for_each_unicode_term: NFKC, case folding, CJK bigrams (unicode_tokenizer.h)
};

}  // namespace morvalen
