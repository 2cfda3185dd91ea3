// Splits a text into lowercased alphanumeric terms, byte by byte, under the process's
// current C locale. The same rules serve indexing and querying.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvalen {

std::vector<std::string> tokenize(std::string_view text);

}  // namespace morvalen
