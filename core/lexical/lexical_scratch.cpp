#include "core/lexical/lexical_scratch.h"

namespace morvalen {

std::size_t LexicalScratch::memory_bytes() const {
    return text_.capacity() + term_bytes_.capacity() +
           term_table_.capacity() * sizeof(std::uint32_t) +
           terms_.capacity() * sizeof(LexicalIndex::QueryTerm) +
           occurrences_.capacity() * sizeof(std::uint32_t) +
           cursors_.capacity() * sizeof(LexicalIndex::Cursor) +
           heap_.capacity() * sizeof(std::uint64_t) +
           term_counts_.capacity() * sizeof(std::uint32_t) +
           pruned_.capacity() * sizeof(LexicalIndex::PrunedTerm) +
           window_bounds_.capacity() * sizeof(double) +
           window_sums_.capacity() * sizeof(double) +
           window_starts_.capacity() * sizeof(const LexicalIndex::Posting*) +
           window_order_.capacity() * sizeof(std::uint32_t) +
           window_order_low_.capacity() * sizeof(std::uint32_t) +
           order_.capacity() * sizeof(std::uint32_t) + prefix_.capacity() * sizeof(double) +
           suffix_.capacity() * sizeof(double) +
           values_.capacity() * sizeof(float) + present_.capacity() * sizeof(std::uint64_t) +
           partial_.capacity() * sizeof(double) + alive_.capacity() * sizeof(std::uint32_t) +
           alive_known_.capacity() * sizeof(double) + best_.capacity() * sizeof(std::uint32_t) +
           window_candidates_.capacity() * sizeof(std::uint64_t) +
           top_bits_.capacity() * sizeof(std::uint64_t) +
           primed_.capacity() * sizeof(std::uint32_t) + primed_values_.capacity() * sizeof(float) +
           score_.capacity() * sizeof(float) + scored_.capacity() +
           norms_.capacity() * sizeof(float) +
           candidates_.capacity() * sizeof(std::uint32_t);
}

}  // namespace morvalen
