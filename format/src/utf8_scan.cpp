/*
 * Implements the UTF-8 helpers by decoding through common::decode_utf8 and stepping over
 * continuation bytes (10xxxxxx). A byte that starts no valid sequence decodes as a one-byte
 * kInvalidUnit. trim_white_space walks forward with decode_at and backward with last_unit_start,
 * so both of its cuts fall on character boundaries.
 */
#include "utf8_scan.hpp"

#include "kova/common/text.hpp"

namespace kova::format::detail {

namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Unit decode_at(std::string_view text, std::size_t pos) noexcept {
  if (const auto c = common::decode_utf8(text, pos)) return {c->code_point, c->length};
  return {kInvalidUnit, 1};
}

std::size_t last_unit_start(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  // Steps back over at most three continuation bytes. For "é" (C3 A9) with end 2, start moves from
  // 1 to 0, and the decode length 2 equals end - start, so 0 is returned.
  for (std::size_t back = 0; back < 3 && start > 0 &&
                             is_continuation(static_cast<unsigned char>(text[start]));
       ++back) {
    --start;
  }
  // Only a valid sequence that ends exactly at `end` is one character.
  if (decode_at(text, start).length == end - start) return start;
  return end - 1;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Unit u = decode_at(text, begin);
    if (!common::is_white_space(u.code_point)) break;
    begin += u.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_unit_start(text, end);
    if (!common::is_white_space(decode_at(text, start).code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit) noexcept {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  // If text[limit] is not a continuation byte, cutting there splits nothing, so limit itself is
  // returned.
  for (std::size_t back = 0;
       back < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++back) {
    --cut;
  }
  return cut;
}

}  // namespace kova::format::detail
