// LexicalScratch's count of the heap memory its buffers hold.
#include "core/lexical/lexical_scratch.h"

namespace morvalen {

std::size_t LexicalScratch::memory_bytes() const {
    return text_.capacity() + term_bytes_.capacity() +
           term_table_.capacity() * sizeof(std::uint32_t) +
           terms_.capacity() * sizeof(LexicalIndex::QueryTerm) +
           occurrences_.capacity() * sizeof(std::uint32_t) +
           exhaustive_.memory_bytes() + pruned_.memory_bytes() +
           norms_.capacity() * sizeof(float);
}

}  // namespace morvalen
