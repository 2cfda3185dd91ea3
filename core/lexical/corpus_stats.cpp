// CorpusStats::add, the sum of two indexes' statistics for one query.
#include "core/lexical/corpus_stats.h"

#include <stdexcept>

namespace morvalen {

void CorpusStats::add(const CorpusStats& other) {
    if (other.terms != terms || other.df.size() != df.size() || df.size() != terms.size()) {
        throw std::invalid_argument("CorpusStats::add: statistics of different query terms");
    }
    doc_count += other.doc_count;
    total_length += other.total_length;
    for (std::size_t i = 0; i < df.size(); ++i) df[i] += other.df[i];
}

}  // namespace morvalen
