#include "kova/protocol/phrase.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kova/protocol/primitives.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

std::string repeat(std::string_view word, int n, std::string_view last) {
  std::string out;
  for (int i = 0; i < n; ++i) (out += word) += ' ';
  return out += last;
}

// Published BIP-39 vectors (entropy 00.., 7f.., 80.., ff.. of 128, 192 and 256 bits).
TEST(Bip39, PublishedVectorsPass) {
  const std::string valid[] = {
      repeat("abandon", 11, "about"),
      "legal winner thank year wave sausage worth useful legal winner thank yellow",
      "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
      repeat("zoo", 11, "wrong"),
      repeat("abandon", 17, "agent"),
      repeat("zoo", 17, "when"),
      repeat("abandon", 23, "art"),
      repeat("zoo", 23, "vote"),
      "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
      "worth useful legal winner thank year wave sausage worth title",
  };
  for (const auto& phrase : valid) EXPECT_TRUE(is_valid_bip39_phrase(phrase)) << phrase;
}

TEST(Bip39, RejectsCountWordAndChecksumFaults) {
  const std::string invalid[] = {
      "",
      repeat("abandon", 11, "abandon"),  // checksum
      repeat("zoo", 23, "zoo"),          // checksum
      repeat("abandon", 10, "about"),    // 11 words
      repeat("abandon", 12, "about"),    // 13 words
      repeat("abandon", 22, "art"),      // 23 words
      repeat("abandon", 26, "about"),    // 27 words
      repeat("abandon", 11, "abou"),     // not a word
      repeat("abandon", 11, "About"),    // not normalized
      "abandon  " + repeat("abandon", 9, "about"),  // double space
      " " + repeat("abandon", 11, "about"),
      repeat("abandon", 11, "about") + " ",
  };
  for (const auto& phrase : invalid) EXPECT_FALSE(is_valid_bip39_phrase(phrase)) << phrase;
}

TEST(Bip39, CompiledListMatchesTheDataFile) {
  std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/protocol/data/bip39-english.txt");
  ASSERT_TRUE(in.good());
  std::string word;
  std::uint16_t index = 0;
  while (std::getline(in, word)) {
    ASSERT_EQ(bip39_word_index(word), index) << word;
    ++index;
  }
  EXPECT_EQ(index, 2048);
  EXPECT_FALSE(bip39_word_index("abandonx").has_value());
}

}  // namespace
}  // namespace kova::protocol
