// Recovery phrases as users type them: normalization to the one form the key
// was derived from, then the BIP-39 check before any slow work.

#include <gtest/gtest.h>

#include <string>

#include "kova/decrypt/password.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using test::repeat_words;

TEST(NormalizeUserPhrase, FoldsCaseSpacingAndCompatibilityForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Abandon ART", "abandon art"},
      {"a\tb", "a b"},
      {"a\n\nb\r\n", "a b"},
      {"a    b", "a b"},
      {"a\xE3\x80\x80" "b", "a b"},                        // U+3000 ideographic space
      {"a\xC2\x85\xC2\xA0\xE2\x80\xAF" "b", "a b"},        // U+0085, U+00A0, U+202F
      {"\xE2\x80\xA8  a b \t\xE2\x80\xA9", "a b"},         // leading and trailing U+2028/U+2029
      {"  \t\n", ""},
      {"", ""},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},          // U+200B is not white space
      {"\xEF\xAC\x81sh", "fish"},                          // U+FB01 ligature fi
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBD\x83", "abc"},     // fullwidth A, B, c: decomposed, then folded
      {"\xC3\x89t\xC3\xA9", "e\xCC\x81" "te\xCC\x81"},      // É é decompose; the base E folds
      {"\xD0\x96\xCE\xA9\xC3\x9F", "\xD0\x96\xCE\xA9\xC3\x9F"},  // Ж Ω ß keep their case
      {"\xE2\x84\xA6", "\xCE\xA9"},                        // ohm sign becomes capital omega, not lower
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},          // combining marks in canonical order
      {"\xE2\x91\xA0-x,Y!", "1-x,y!"},                     // circled digit; punctuation kept
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_user_phrase(input).view(), expected);
  }
}

// The read path with --recovery: normalization first, then BIP-39 validation.
TEST(RecoveryPhraseEntry, AcceptsEveryValidPhraseHoweverTypedAndRejectsTypos) {
  const std::string zero24 = repeat_words("abandon", 23, "art");
  std::string shouted = "  ";
  for (std::size_t i = 0; i < 23; ++i) shouted += (i % 3 == 0 ? "ABANDON\t" : i % 3 == 1 ? "Abandon  \n" : "abandon\xE3\x80\x80");
  shouted += "ART\n";

  const std::vector<std::pair<std::string, std::string>> accepted = {
      {shouted, zero24},
      {zero24 + "\r\n", zero24},
      {repeat_words("abandon", 11, "about"), repeat_words("abandon", 11, "about")},
      {std::string(testing::kTestPhrase), std::string(testing::kTestPhrase)},
      {repeat_words("ABANDON", 14, "ADDRESS"), repeat_words("abandon", 14, "address")},
      {repeat_words("abandon", 17, "agent"), repeat_words("abandon", 17, "agent")},
      {repeat_words("abandon", 20, "admit"), repeat_words("abandon", 20, "admit")},
  };
  for (const auto& [typed, normalized] : accepted) {
    SCOPED_TRACE(typed);
    auto result = credential_from_piped(common::SecureBuffer::copy_of(typed), true);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->kind, Credential::Kind::Phrase);
    EXPECT_EQ(result->text.view(), normalized);
  }

  const std::vector<std::string> rejected = {
      repeat_words("abandon", 22, "abandom art"),          // one word misspelt
      repeat_words("abandon", 22, "art"),                  // 23 words
      repeat_words("abandon", 23, "abandon"),              // checksum
      repeat_words("abandon", 23, "art ar"),               // 25 words
      repeat_words("abandon", 11, "ab\xC3\xB3ut"),         // accented letter is not the word
      "abandon-" + repeat_words("abandon", 23, "art"),     // punctuation does not separate
  };
  for (const auto& typed : rejected) {
    SCOPED_TRACE(typed);
    auto result = credential_from_piped(common::SecureBuffer::copy_of(typed), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kPhraseError);
  }
}

}  // namespace
}  // namespace kova::decrypt
