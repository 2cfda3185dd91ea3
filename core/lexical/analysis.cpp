// analyse: the terms of one text under an analysis rule, as owned strings.
#include "core/lexical/analysis.h"

namespace morvalen {

std::vector<std::string> analyse(std::string_view text, Analysis analysis) {
    std::vector<std::string> terms;
    std::string buffer;
    for_each_analysed_term(analysis, text, buffer, [&](std::string_view term) { terms.emplace_back(term); });
    return terms;
}

}  // namespace morvalen
