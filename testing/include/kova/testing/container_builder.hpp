#pragma once
// Writes backup containers for tests and benchmarks, well-formed by default,
// with knobs for the faults that byte patching cannot make.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kova/common/fs.hpp"

namespace kova::testing {

struct ContainerMember {
  std::string path;
  std::vector<std::uint8_t> data;
  // The member's bytes are data repeated this many times, so large members need not be held.
  std::uint64_t repeat = 1;

  [[nodiscard]] std::uint64_t size() const noexcept { return data.size() * repeat; }
};

struct ContainerKnobs {
  bool sort = true;               // false keeps the given order (order and duplicate faults)
  std::size_t table_padding = 0;  // unused zero bytes after the last entry, inside table_length
  std::size_t data_padding = 0;   // zero bytes after the last member, inside data_length
};

// Header field offsets, for tests that patch them.
inline constexpr std::size_t kMemberCountOffset = 6;
inline constexpr std::size_t kDataLengthOffset = 10;
inline constexpr std::size_t kTableLengthOffset = 18;
inline constexpr std::size_t kTableOffset = 22;

// SHA-256 over the path length (2 bytes big-endian), the path and the member's bytes.
[[nodiscard]] std::array<std::uint8_t, 32> container_member_digest(const ContainerMember& member);

// Header and member table: everything before the data area.
[[nodiscard]] std::vector<std::uint8_t> build_container_head(
    std::span<const ContainerMember> members, const ContainerKnobs& knobs = {});

// The whole container in memory.
[[nodiscard]] std::vector<std::uint8_t> build_container(std::span<const ContainerMember> members,
                                                        const ContainerKnobs& knobs = {});

// The whole container streamed into a new or truncated file.
[[nodiscard]] common::IoResult<void> write_container_file(const std::filesystem::path& file,
                                                          std::span<const ContainerMember> members,
                                                          const ContainerKnobs& knobs = {});

}  // namespace kova::testing
