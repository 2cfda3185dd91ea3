// The analysis rules that turn a text into keyword terms. An index tokenises its documents
// and its queries with the one rule it was built with; analyse gives the same terms outside
// an index, so that a process that holds no index (a coordinator of several) can look terms
// up in statistics it keeps itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexical/tokenizer.h"
#include "core/lexical/unicode_tokenizer.h"

namespace morvalen {

enum class Analysis : std::uint8_t {
    kAscii = 0,    // for_each_term: bytes that isalnum accepts, lowered (tokenizer.h)
    kUnicode = 1,  // for_each_unicode_term: NFKC, case folding, CJK bigrams (unicode_tokenizer.h)
};

// Calls emit(std::string_view term) for the terms of text under the rule, in order of
// occurrence, repeats included; buffer and the views follow the tokenizer's rules.
template <class Emit>
void for_each_analysed_term(Analysis analysis, std::string_view text, std::string& buffer, Emit&& emit) {
    if (analysis == Analysis::kUnicode) {
        for_each_unicode_term(text, buffer, emit);
    } else {
        for_each_term(text, buffer, emit);
    }
}

// The terms of text under the rule as owned strings, in order of occurrence, repeats
// included: the terms an index of that rule makes of the text as a document or a query.
std::vector<std::string> analyse(std::string_view text, Analysis analysis);

// The distinct terms of all the texts under the rule, in order of first occurrence: the terms
// whose document frequencies indexing (or removing) those texts changes.
std::vector<std::string> distinct_terms(std::span<const std::string_view> texts, Analysis analysis);

}  // namespace morvalen
