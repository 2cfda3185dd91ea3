// libFuzzer target: arbitrary bytes as a text. tokenize and for_each_term must agree with a
// plain byte-by-byte reference (isalnum / tolower on the unsigned byte); the Unicode rule
// must give the same terms both ways, each non-empty valid UTF-8, and the ASCII rule's terms
// on ASCII text. A keyword index of either rule holding the text as its only document must
// find it by its own text, before and after a round trip through its snapshot section.
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "core/lexical/lexical_index.h"
#include "core/lexical/tokenizer.h"
#include "core/lexical/unicode_tokenizer.h"
#include "fuzz/fuzz_support.h"

using namespace morvalen;
using namespace morvalen::fuzz;

namespace {

std::vector<std::string> reference_terms(std::string_view text) {
    std::vector<std::string> terms;
    std::string term;
    for (const char c : text) {
        const int byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte)) {
            term.push_back(static_cast<char>(std::tolower(byte) & 0xFF));
        } else if (!term.empty()) {
            terms.push_back(std::move(term));
            term.clear();
        }
    }
    if (!term.empty()) terms.push_back(std::move(term));
    return terms;
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    for (utf8proc_ssize_t at = 0, n = static_cast<utf8proc_ssize_t>(s.size()); at < n;) {
        utf8proc_int32_t cp;
        const utf8proc_ssize_t step = utf8proc_iterate(p + at, n - at, &cp);
        if (step <= 0) return false;
        at += step;
    }
    return true;
}

// One document under the given rule: its own text finds it (when it has a term) and only
// it, with a positive score, also after a round trip through the section.
void check_index(Analysis analysis, std::string_view text, const std::vector<std::string>& expected) {
    LexicalIndex index;
    index.set_analysis(analysis);
    index.add_document(3, text);
    const auto hits = index.search(text, 0);
    if (expected.empty()) {
        check(hits.empty() && index.doc_count() == 0, "a text without terms was indexed");
        return;
    }
    check(index.doc_count() == 1 && index.total_length() == expected.size(), "document length miscounted");
    check(hits.size() == 1 && hits[0].first == 3 && hits[0].second > 0.0f, "a document does not find itself");

    std::ostringstream out;
    {
        BinaryWriter w(out);
        index.save(w);
    }
    const std::string bytes = out.str();
    LexicalIndex loaded;
    loaded.set_analysis(analysis);
    BinaryReader in(bytes.data(), bytes.size());
    loaded.load(in);
    check(in.remaining() == 0, "lexical section not read to its end");
    check(loaded.search(text, 0) == hits, "a reloaded index scores its document differently");
    for (const std::string& term : expected) {
        check(loaded.document_frequency(term) == 1, "a term lost its posting in a round trip");
    }
    // Replacing the document with an empty text withdraws it entirely.
    loaded.add_document(3, "");
    loaded.add_document(3, "...");
    check(loaded.doc_count() == 0 && loaded.search(text, 0).empty(), "withdrawn document still found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> expected = reference_terms(text);
    check(tokenize(text) == expected, "tokenize differs from the byte-by-byte reference");

    std::vector<std::string> streamed;
    std::string scratch = "left over from an earlier call";
    for_each_term(text, scratch, [&](std::string_view t) { streamed.emplace_back(t); });
    check(streamed == expected, "for_each_term differs from tokenize");

    const std::vector<std::string> unicode = tokenize_unicode(text);
    std::vector<std::string> unicode_streamed;
    for_each_unicode_term(text, scratch, [&](std::string_view t) { unicode_streamed.emplace_back(t); });
    check(unicode_streamed == unicode, "for_each_unicode_term differs from tokenize_unicode");
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) check(unicode == expected, "the Unicode rule differs from the ASCII rule on ASCII text");
    for (const std::string& term : unicode) check(!term.empty() && valid_utf8(term), "a Unicode term is empty or not UTF-8");

    check_index(Analysis::kAscii, text, expected);
    check_index(Analysis::kUnicode, text, unicode);
    return 0;
}
