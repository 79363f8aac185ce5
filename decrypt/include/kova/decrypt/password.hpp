#pragma once
// Credential entry: the master password or the recovery phrase, from the
// terminal with echo off or from a pipe, never from arguments or environment.

#include <expected>
#include <string>
#include <string_view>

#include "kova/common/secure_buffer.hpp"

namespace kova::decrypt {

struct Credential {
  enum class Kind { Password, Phrase };
  Kind kind = Kind::Password;
  common::SecureBuffer text;  // UTF-8, no terminator; wiped on release
};

// Reads the credential; the error text is printed as "kova-decrypt: {error}".
[[nodiscard]] std::expected<Credential, std::string> read_credential(bool recovery);

// NFKD, ASCII letters lower-cased, White_Space runs folded to one space,
// no leading or trailing space. Never fails.
[[nodiscard]] common::SecureBuffer normalize_user_phrase(std::string_view text);

// The credential from already-read bytes (the piped path after reading).
// Exposed so the rules can be tested without a process.
[[nodiscard]] std::expected<Credential, std::string> credential_from_piped(
    common::SecureBuffer input, bool recovery);

inline constexpr std::string_view kPhraseError =
    "recovery phrase is not a valid 24-word BIP-39 phrase (check for a typo)";

}  // namespace kova::decrypt
