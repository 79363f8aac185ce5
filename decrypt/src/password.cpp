#include "kova/decrypt/password.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <cstdint>

#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/protocol/phrase.hpp"
#include "terminal.hpp"

namespace kova::decrypt {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Far past any password or phrase: a longer input is refused as soon as it
// is seen, so an endless stream neither fills memory nor keeps us waiting.
constexpr std::size_t kMaxPiped = 64 * 1024;
constexpr std::string_view kTooLong = "input is longer than 65536 bytes";

std::expected<common::SecureBuffer, common::IoError> read_all_stdin() {
  common::SecureBuffer input = common::SecureBuffer::locked();
  // One byte past the bound tells an input at the bound from a longer one.
  const auto read = common::read_to_end(0, 4095, kMaxPiped + 1, [&input](std::size_t n) {
    input.resize_for_overwrite(n);
    return input.data();
  });
  if (!read) return std::unexpected(read.error());
  if (*read > kMaxPiped)
    return std::unexpected(common::IoError{common::IoErrorKind::InvalidData, 0, kTooLong});
  return input;
}

std::expected<Credential, std::string> finish(common::SecureBuffer entered, bool recovery) {
  if (!recovery) return Credential{Credential::Kind::Password, std::move(entered)};
  common::SecureBuffer normalized = normalize_user_phrase(entered.view());
  entered.clear();
  if (!protocol::is_valid_bip39_phrase(normalized.view())) return std::unexpected(std::string(kPhraseError));
  return Credential{Credential::Kind::Phrase, std::move(normalized)};
}

}  // namespace

common::SecureBuffer normalize_user_phrase(std::string_view text) {
  common::SecureBuffer out = common::SecureBuffer::locked();
  if (text.empty()) return out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto len = static_cast<utf8proc_ssize_t>(text.size());
  const int options = UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
  // Decompose into our own wiping buffer: the phrase never touches utf8proc's heap.
  utf8proc_ssize_t needed = utf8proc_decompose(bytes, len, nullptr, 0, static_cast<utf8proc_option_t>(options));
  if (needed < 0) return out;
  common::SecureBuffer code_points =
      common::SecureBuffer::locked(static_cast<std::size_t>(needed) * sizeof(utf8proc_int32_t));
  auto* cps = reinterpret_cast<utf8proc_int32_t*>(code_points.data());
  needed = utf8proc_decompose(bytes, len, cps, needed, static_cast<utf8proc_option_t>(options));
  if (needed < 0) return out;

  out.reserve(text.size() * 2);
  bool separator_pending = false;
  for (utf8proc_ssize_t i = 0; i < needed; ++i) {
    utf8proc_int32_t c = cps[i];
    if (c >= 'A' && c <= 'Z') c += 0x20;
    if (common::is_white_space(static_cast<char32_t>(c))) {
      if (!out.empty()) separator_pending = true;
      continue;
    }
    if (separator_pending) {
      out.push_back(' ');
      separator_pending = false;
    }
    utf8proc_uint8_t encoded[4];
    const auto n = utf8proc_encode_char(c, encoded);
    out.append(std::span<const std::uint8_t>(encoded, static_cast<std::size_t>(n)));
    common::wipe(encoded, sizeof encoded);
  }
  return out;
}

std::expected<Credential, std::string> credential_from_piped(common::SecureBuffer input,
                                                             bool recovery) {
  if (!common::is_valid_utf8(input.span()))
    return std::unexpected("read credential from stdin: " + std::string(kNotUtf8));
  std::size_t end = input.size();
  while (end > 0 && (input[end - 1] == '\n' || input[end - 1] == '\r')) --end;
  input.resize(end);
  return finish(std::move(input), recovery);
}

std::expected<Credential, std::string> read_credential(bool recovery) {
  if (::isatty(0) == 1) {
    auto line = read_terminal_line(recovery ? "Recovery phrase: " : "Master password: ");
    if (!line && line.error().kind == common::IoErrorKind::UnexpectedEof) {
      return std::unexpected(recovery ? "no recovery phrase entered (input ended at the prompt)"
                                      : "no password entered (input ended at the prompt)");
    }
    if (!line) return std::unexpected("read credential: " + common::describe(line.error()));
    if (!common::is_valid_utf8(line->span()))
      return std::unexpected("read credential: " + std::string(kNotUtf8));
    return finish(std::move(*line), recovery);
  }
  auto input = read_all_stdin();
  if (!input) return std::unexpected("read credential from stdin: " + common::describe(input.error()));
  return credential_from_piped(std::move(*input), recovery);
}

}  // namespace kova::decrypt
