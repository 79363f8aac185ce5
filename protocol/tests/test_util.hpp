#pragma once
// Small helpers shared by the protocol tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::protocol::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int high = -1;
  for (char c : text) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces and separators in pasted vectors
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

template <class Bytes>
std::vector<std::uint8_t> vec(const Bytes& bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace kova::protocol::test
