#pragma once
// Shared by the fuzz targets and the seed generator: the fixed keys and ids
// the sealed seeds are made with (so mutated seeds still reach the stages
// behind the authentication checks), and small helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/protocol/types.hpp"

namespace kova::fuzz {

template <std::size_t N>
constexpr std::array<std::uint8_t, N> pattern(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + 7 * i);
  return out;
}

inline constexpr std::array<std::uint8_t, 32> kItemsKey = pattern<32>(0x11);
inline constexpr protocol::ItemsKeyId kItemsKeyId = pattern<16>(0x21);
inline constexpr protocol::NoteId kNoteId = pattern<16>(0x31);
inline constexpr protocol::AttachmentId kAttachmentId = pattern<32>(0x41);
inline constexpr std::string_view kContentType = "image/png";
inline constexpr std::array<std::uint8_t, 32> kSingletonSubkey = pattern<32>(0x51);
inline constexpr protocol::AccountHash kAccountHash = pattern<16>(0x61);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant: print what broke and abort so libFuzzer keeps the input.
[[noreturn]] inline void invariant_failed(const char* what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) invariant_failed(what);
}

}  // namespace kova::fuzz
