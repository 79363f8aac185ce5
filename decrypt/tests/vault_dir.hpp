#pragma once
// Vault directories holding only vault.meta, for tests that stop at the unlock.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace kova::decrypt::test {

inline constexpr std::string_view kProgress = "Deriving the vault key (Argon2id, ~1-3 s)... ";
inline constexpr std::string_view kWrongCredential =
    "kova-decrypt: wrong password/phrase, or the vault is damaged\n";
inline constexpr std::string_view kVaultUnreadable =
    "kova-decrypt: not a valid Kova vault (vault.meta unreadable)\n";
inline constexpr std::string_view kVaultMetaMissing =
    "kova-decrypt: not a valid Kova vault (vault.meta unreadable)\n"
    "kova-decrypt: reason: reading vault.meta: No such file or directory (os error 2)\n";

// Creates dir (and parents) and writes meta as its vault.meta.
inline std::filesystem::path write_vault(const std::filesystem::path& dir,
                                         std::span<const std::uint8_t> meta) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "vault.meta", std::ios::binary);
  out.write(reinterpret_cast<const char*>(meta.data()), static_cast<std::streamsize>(meta.size()));
  return dir;
}

// n copies of word followed by last, separated by single spaces.
inline std::string repeat_words(std::string_view word, int n, std::string_view last) {
  std::string out;
  for (int i = 0; i < n; ++i) (out += word) += ' ';
  return out += last;
}

}  // namespace kova::decrypt::test
