#pragma once
// The JSON string grammar of the preferences document, shared with the
// record-list reader: the usual escapes, \uXXXX without surrogates, every
// other byte copied unchanged, and a result that must be valid UTF-8.
// Templated on the sink so that secrets and names decode straight into wiping
// storage (a SecureBuffer, a WipingString).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"

namespace kova::protocol::detail {

inline void put_bytes(std::string& out, std::string_view bytes) { out.append(bytes); }
inline void put_bytes(common::SecureBuffer& out, std::string_view bytes) { out.append(bytes); }
inline void put_bytes(common::WipingStringBase& out, std::string_view bytes) { out.append(bytes); }
inline std::string_view text_of(const std::string& s) noexcept { return s; }
inline std::string_view text_of(const common::WipingStringBase& s) noexcept { return s; }
inline std::string_view text_of(const common::SecureBuffer& s) noexcept { return s.view(); }

// Four hexadecimal digits (either case) at text[pos], or nullopt.
[[nodiscard]] std::optional<std::uint32_t> hex4(std::string_view text, std::size_t pos) noexcept;

// Translates the escape whose letter is at text[pos] (just after the
// backslash) into at most three UTF-8 bytes. Returns the byte count and moves
// pos past the escape; 0 for a bad or truncated escape.
[[nodiscard]] std::size_t decode_escape(std::string_view text, std::size_t& pos,
                                        char (&utf8)[3]) noexcept;

// Decodes the string whose opening quote is at text[pos], appending its bytes
// to out (which should start empty). Returns the position just past the
// closing quote, or nullopt when the text there is not a valid string.
template <class Sink>
[[nodiscard]] std::optional<std::size_t> decode_string(std::string_view text, std::size_t pos,
                                                       Sink& out) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  ++pos;
  while (pos < text.size()) {
    // Copy the run up to the next quote or backslash in one piece.
    std::size_t run_end = pos;
    while (run_end < text.size() && text[run_end] != '"' && text[run_end] != '\\') ++run_end;
    put_bytes(out, text.substr(pos, run_end - pos));
    pos = run_end;
    if (pos == text.size()) break;
    if (text[pos] == '"') {
      if (!common::is_valid_utf8(text_of(out))) return std::nullopt;
      return pos + 1;
    }
    ++pos;
    char utf8[3];
    const std::size_t n = decode_escape(text, pos, utf8);
    if (n == 0) return std::nullopt;
    put_bytes(out, std::string_view(utf8, n));
    common::wipe(utf8, sizeof utf8);  // the string may be a secret
  }
  return std::nullopt;
}

}  // namespace kova::protocol::detail
