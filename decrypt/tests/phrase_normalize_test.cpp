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
  struct Case {
    std::string input;
    std::string expected;
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {"Abandon ART", "abandon art", "ASCII upper case"},
      {"x\ty", "x y", "tab"},
      {"x\n\ny\r\n", "x y", "line feeds"},
      {"x    y", "x y", "run of spaces"},
      {"x\xE3\x80\x80y", "x y", "U+3000 ideographic space"},
      {"x\xC2\x85\xC2\xA0\xE2\x80\xAFy", "x y", "U+0085, U+00A0, U+202F"},
      {"\xE2\x80\xA8  x y \t\xE2\x80\xA9", "x y", "leading and trailing U+2028, U+2029"},
      {"  \t\n", "", "white space only"},
      {"", "", "empty"},
      {"x\xE2\x80\x8By", "x\xE2\x80\x8By", "U+200B is not white space"},
      {"\xEF\xAC\x81sh", "fish", "U+FB01 ligature"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBD\x83", "abc", "fullwidth letters decompose, then fold"},
      {"\xC3\x89t\xC3\xA9", "e\xCC\x81te\xCC\x81", "accented E decomposes; its base folds"},
      {"\xD0\x96\xCE\xA9\xC3\x9F", "\xD0\x96\xCE\xA9\xC3\x9F", "non-ASCII letters keep case"},
      {"\xE2\x84\xA6", "\xCE\xA9", "ohm sign becomes capital omega, not lower"},
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87", "combining marks in canonical order"},
      {"\xE2\x91\xA0-x,Y!", "1-x,y!", "circled digit; punctuation kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(normalize_user_phrase(c.input).view(), c.expected);
  }
}

// The read path with --recovery: normalization first, then BIP-39 validation.
TEST(RecoveryPhraseEntry, AcceptsEveryValidPhraseHoweverTypedAndRejectsTypos) {
  const std::string zero24 = repeat_words("abandon", 23, "art");
  // Upper and mixed case, tabs, runs of spaces, line feeds, ideographic spaces.
  const char* const separators[] = {"ABANDON\t", "Abandon  \n", "abandon\xE3\x80\x80"};
  std::string shouted = "  ";
  for (std::size_t i = 0; i < 23; ++i) shouted += separators[i % 3];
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
      repeat_words("abandon", 22, "abandom art"),       // one word misspelt
      repeat_words("abandon", 22, "art"),               // 23 words
      repeat_words("abandon", 23, "abandon"),           // checksum
      repeat_words("abandon", 23, "art ar"),            // 25 words
      repeat_words("abandon", 11, "ab\xC3\xB3ut"),      // accented letter is not the word
      "abandon-" + repeat_words("abandon", 23, "art"),  // punctuation does not separate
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
