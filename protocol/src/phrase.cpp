#include "kova/protocol/phrase.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "bip39_words.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/common/sha256.hpp"
#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

constexpr std::size_t kMaxWords = 24;

}  // namespace

std::optional<std::uint16_t> bip39_word_index(std::string_view word) noexcept {
  const auto& list = detail::kBip39English;
  const auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - list.begin());
}

bool is_valid_bip39_phrase(std::string_view phrase) {
  std::array<std::uint16_t, kMaxWords> indexes{};
  std::size_t count = 0;
  bool ok = true;
  for (std::size_t start = 0; ok;) {
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    const auto index = count < kMaxWords ? bip39_word_index(phrase.substr(start, end - start))
                                         : std::nullopt;
    ok = index.has_value();
    if (ok) indexes[count++] = *index;
    if (end == phrase.size()) break;
    start = end + 1;
  }
  if (!ok || count % 3 != 0 || count < 12) {
    common::wipe(indexes.data(), sizeof(indexes));
    return false;
  }

  // 11 bits per word: entropy of 32 * count / 3 bits, then count / 3 checksum bits.
  const std::size_t entropy_bits = count * 11 * 32 / 33;
  const std::size_t checksum_bits = count / 3;
  std::array<std::uint8_t, 33> bits{};
  for (std::size_t i = 0; i < count * 11; ++i) {
    const unsigned bit = (indexes[i / 11] >> (10 - i % 11)) & 1u;
    bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (bit << (7 - i % 8)));
  }
  const std::size_t entropy_bytes = entropy_bits / 8;
  auto digest = common::sha256(std::span<const std::uint8_t>(bits.data(), entropy_bytes));
  const unsigned mask = 0xFFu << (8 - checksum_bits);
  const bool checksum_ok = digest && ((*digest)[0] & mask) == (bits[entropy_bytes] & mask);
  common::wipe(indexes.data(), sizeof(indexes));
  common::wipe(bits.data(), bits.size());
  // The entropy is wiped before a hash that could not be had is reported.
  if (!digest) throw std::bad_alloc();
  common::wipe(digest->data(), digest->size());
  return checksum_ok;
}

}  // namespace kova::protocol
