/*
 * Checks that tokenize cuts text into lower-cased runs of letters and digits, and that
 * for_each_term hands the same terms to a callback. Expected terms come from a table, from a
 * string of all 256 byte values and from a byte-by-byte model run under several locales. The
 * locale test changes LC_CTYPE for the whole process and restores it, because the other tests
 * expect C-locale results.
 */
#include "core/lexical/tokenizer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

namespace morvalen {
namespace {

using Terms = std::vector<std::string>;

TEST(Tokenizer, CasesInTheCLocale) {
    const struct {
        // Held as std::string so that rows with NUL bytes keep their full length.
        std::string text;
        Terms expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"!!! ---", {}},
        {"Hello, World!", {"hello", "world"}},
        {"the The THE", {"the", "the", "the"}},
        {"C3PO r2-d2", {"c3po", "r2", "d2"}},
        {"foo_bar", {"foo", "bar"}},
        {"don't", {"don", "t"}},
        {"x", {"x"}},
        {"  word  ", {"word"}},
        {"..lead trail..", {"lead", "trail"}},
        {"a.b,c;d", {"a", "b", "c", "d"}},
        {"\tline\nbreak\r", {"line", "break"}},
        {std::string("nul\0byte", 8), {"nul", "byte"}},
        {std::string("\0\0", 2), {}},
        {"caf\xC3\xA9", {"caf"}},                      // café in UTF-8
        {"na\xC3\xAFve", {"na", "ve"}},                // naïve in UTF-8
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {}},  // a text in a non-Latin script
        {"MiXeD123cAsE", {"mixed123case"}},
        {std::string(100, 'A'), {std::string(100, 'a')}},  // longer than any reserved room
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.expected) << "text: " << c.text;
}

TEST(Tokenizer, EveryByteValueIsClassifiedAsInTheCLocale) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // Bytes ascend, so digits, upper case and lower case form three runs with punctuation between
    // them. Upper case is lowered, hence letters twice; bytes from 0x80 add nothing.
    EXPECT_EQ(tokenize(all), (Terms{"0123456789", letters, letters}));
}

TEST(Tokenizer, FollowsTheLocaleCurrentAtEachCall) {
    // Every locale this machine offers must give what isalnum/tolower say byte by byte,
    // including after switching from one to another between calls.
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
    // Copied, since a later setlocale call may overwrite the returned string.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    int tried = 0;
    // With C at both ends, tried reaches 2 even where no other name is installed.
    for (const char* name : {"C", "POSIX", "C.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1",
                             "fr_FR.ISO-8859-15", "en_US.UTF-8", "C"}) {
        if (std::setlocale(LC_CTYPE, name) == nullptr) continue;
        ++tried;
        Terms expected;
        std::string term;
        for (const char c : all) {
            // isalnum and tolower are undefined for negative values other than EOF, which a signed
            // char could give.
            const int u = static_cast<unsigned char>(c);
            if (std::isalnum(u)) {
                term.push_back(static_cast<char>(std::tolower(u)));
            } else if (!term.empty()) {
                expected.push_back(term);
                term.clear();
            }
        }
        // Byte 0xFF is a letter in ISO-8859-1, so a term can run to the end.
        if (!term.empty()) expected.push_back(term);
        EXPECT_EQ(tokenize(all), expected) << "locale " << name;
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_GE(tried, 2);
}

TEST(Tokenizer, ForEachTermGivesTheSameTermsAsTokenize) {
    const std::string text = "  Alpha,beta;;GAMMA  delta\x80" "epsilon9 ";
    Terms seen;
    // Old scratch contents must not leak into the first term.
    std::string scratch = "leftover";
    for_each_term(text, scratch, [&seen](std::string_view t) { seen.emplace_back(t); });
    EXPECT_EQ(seen, tokenize(text));
    EXPECT_EQ(seen, (Terms{"alpha", "beta", "gamma", "delta", "epsilon9"}));
}

}  // namespace
}  // namespace morvalen
