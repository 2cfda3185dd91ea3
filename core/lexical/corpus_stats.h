// Keyword statistics of a query over one index, or summed over the indexes that share a
// corpus between them: with the sums, each index scores its own documents as one index
// holding every document would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvalen {

struct CorpusStats {
    std::uint64_t doc_count = 0;     // N: documents with at least one term
    std::uint64_t total_length = 0;  // term occurrences over those documents
    std::vector<std::string> terms;  // the query's distinct terms, in order of first occurrence
    std::vector<std::uint64_t> df;   // documents holding each term, one entry per term

    // Adds the statistics another index gives for the same query: the counters and every
    // document frequency. Throws std::invalid_argument, with nothing changed, when the two
    // do not list the same terms in the same order.
    void add(const CorpusStats& other);
};

}  // namespace morvalen
