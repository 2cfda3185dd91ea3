// LexicalScratch's count of the heap memory its buffers hold.
#include "core/lexical/lexical_scratch.h"

namespace morvalen {

std::size_t LexicalScratch::memory_bytes() const {
    return text_.capacity() + term_bytes_.capacity() +
           term_table_.capacity() * sizeof(std::uint32_t) +
           terms_.capacity() * sizeof(LexicalIndex::QueryTerm) +
           occurrences_.capacity() * sizeof(std::uint32_t) +
           cursors_.capacity() * sizeof(LexicalIndex::Cursor) +
           heap_.capacity() * sizeof(std::uint64_t) +
           pruned_.memory_bytes() +
           score_.capacity() * sizeof(float) + scored_.capacity() +
           norms_.capacity() * sizeof(float) +
           candidates_.capacity() * sizeof(std::uint32_t);
}

}  // namespace morvalen
