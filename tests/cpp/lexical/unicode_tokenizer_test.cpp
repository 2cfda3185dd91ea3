/*
 * Checks the Unicode tokenizer through a table of texts, a comparison with the ASCII tokenizer,
 * and a comparison of its callback form with its vector form. The table covers folding and
 * normalization, words cut at punctuation, CJK runs cut into overlapping pairs, and malformed
 * UTF-8 acting as a separator.
 */
#include "core/lexical/unicode_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lexical/tokenizer.h"

namespace morvalen {
namespace {

using Terms = std::vector<std::string>;

// A CJK run of n letters gives n - 1 pairs, so the eight letters of 日本語のテキスト give seven terms,
// while a run of one gives itself. Pairs are formed after normalization: three halfwidth
// characters first compose to ガイ, which is one pair. Folding turns final ς into σ but keeps
// accents, so ΟΔΟΣ and οδός stay different terms.
TEST(UnicodeTokenizer, Cases) {
    const struct {
        std::string text;
        Terms expected;
    } cases[] = {
        {"", {}},
        {"Hello, World!", {"hello", "world"}},
        {"don't C3PO r2-d2 foo_bar", {"don", "t", "c3po", "r2", "d2", "foo", "bar"}},
        // Case folding and NFKC: composed, decomposed and upper-case forms meet.
        {"café CAFÉ Cafe\u0301", {"café", "café", "café"}},
        {"Straße STRASSE strasse", {"strasse", "strasse", "strasse"}},
        {"naïve crème", {"naïve", "crème"}},
        {"Москва МОСКВА", {"москва", "москва"}},
        {"ΣΟΦΊΑ σοφία ΟΔΟΣ οδός", {"σοφία", "σοφία", "οδοσ", "οδόσ"}},
        {"\uFB01le \uFF21\uFF22\uFF23\uFF11\uFF12\uFF13 x\u00B2", {"file", "abc123", "x2"}},
        {"co\u00ADoperate", {"cooperate"}},                   // a soft hyphen is ignored
        {"\u0130stanbul", {"i\u0307stanbul"}},                 // full folding keeps the dot
        {"\u0928\u092E\u0938\u094D\u0924\u0947", {"\u0928\u092E\u0938\u094D\u0924\u0947"}},  // marks inside
        {"\uFDFA", {"\u0635\u0644\u0649", "\u0627\u0644\u0644\u0647", "\u0639\u0644\u064A\u0647",
                    "\u0648\u0633\u0644\u0645"}},              // one character, four words
        {"a\u2014b hi\U0001F600there \u00BFqu\u00E9?", {"a", "b", "hi", "there", "qu\u00E9"}},
        // CJK: overlapping bigrams per run, a lone letter alone, punctuation separates.
        {"東京都", {"東京", "京都"}},
        {"東", {"東"}},
        {"日本語のテキスト", {"日本", "本語", "語の", "のテ", "テキ", "キス", "スト"}},
        {"東京、大阪。京", {"東京", "大阪", "京"}},
        {"Python3は速い", {"python3", "は速", "速い"}},
        {"2024年 한국어", {"2024", "年", "한국", "국어"}},
        {"\uFF76\uFF9E\uFF72", {"ガイ"}},                      // halfwidth Katakana widened
        // Invalid UTF-8 separates terms: stray continuation, truncated and overlong forms,
        // an encoded surrogate.
        {"ab\xFF" "cd", {"ab", "cd"}},
        {"caf\xC3", {"caf"}},
        {"\xC3", {}},
        {"\xC0\xAFx\xED\xA0\x80y\x80", {"x", "y"}},
        {"\xE6\x97\xA5\xE6\x9C", {"日"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize_unicode(c.text), c.expected) << "text: " << c.text;
}

TEST(UnicodeTokenizer, AsciiTextGivesTheTermsOfTheAsciiRule) {
    std::string all;
    for (int round = 0; round < 3; ++round) {
        // 37 is odd, so each round visits all 128 ASCII values once in scattered order (0, 37, 74,
        // 111, 20, ...), putting letters, digits and separators next to each other in many ways.
        // The round number shifts the sequence by one.
        for (int byte = 0; byte < 128; ++byte) all.push_back(static_cast<char>((byte * 37 + round) % 128));
    }
    all += " Mixed CASE words, 42 numbers_and (punctuation)! ";
    EXPECT_EQ(tokenize_unicode(all), tokenize(all));
}

TEST(UnicodeTokenizer, ForEachTermGivesTheSameTermsAsTokenize) {
    // The literal is split after \x80 because the e of epsilon9 would otherwise be read as another
    // hex digit. The stray byte separates delta from epsilon9.
    const std::string text = "  Alpha,ÉCOLE;;東京都  delta\x80" "epsilon9 ";
    Terms seen;
    std::string scratch = "leftover";
    for_each_unicode_term(text, scratch, [&seen](std::string_view t) { seen.emplace_back(t); });
    EXPECT_EQ(seen, tokenize_unicode(text));
    EXPECT_EQ(seen, (Terms{"alpha", "école", "東京", "京都", "delta", "epsilon9"}));
}

}  // namespace
}  // namespace morvalen
