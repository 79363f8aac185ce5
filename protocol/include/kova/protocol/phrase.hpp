#pragma once
// BIP-39 validation of a recovery phrase with the English word list.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kova::protocol {

// The phrase must already be normalized (lower case, single spaces). Checks
// the word count (12, 15, 18, 21 or 24), list membership and the checksum.
[[nodiscard]] bool is_valid_bip39_phrase(std::string_view normalized_phrase);

// Index of an exact word in the English list.
[[nodiscard]] std::optional<std::uint16_t> bip39_word_index(std::string_view word) noexcept;

}  // namespace kova::protocol
