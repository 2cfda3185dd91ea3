// analyse and distinct_terms: the terms of texts under an analysis rule, as owned strings.
#include "core/lexical/analysis.h"

#include <unordered_set>

namespace morvalen {

std::vector<std::string> analyse(std::string_view text, Analysis analysis) {
    std::vector<std::string> terms;
    std::string buffer;
    for_each_analysed_term(analysis, text, buffer, [&](std::string_view term) { terms.emplace_back(term); });
    return terms;
}

std::vector<std::string> distinct_terms(std::span<const std::string_view> texts, Analysis analysis) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    std::string buffer;
    for (const std::string_view text : texts) {
        for_each_analysed_term(analysis, text, buffer, [&](std::string_view term) {
            if (seen.emplace(term).second) terms.emplace_back(term);
        });
    }
    return terms;
}

}  // namespace morvalen
