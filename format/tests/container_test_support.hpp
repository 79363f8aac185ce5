#pragma once
// Shared fixtures for the container tests: sample members, a scratch directory,
// and readers that fake what a plain byte vector cannot.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/common/byte_cursor.hpp"
#include "kova/format/backup_container.hpp"
#include "kova/testing/container_builder.hpp"

namespace kova::format::test {

using testing::ContainerMember;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline const std::string kNoteA = "notes/0b7e5a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c.kov";
inline const std::string kNoteB = "notes/f00dcafe-0000-4000-8000-123456789abc.kov";
inline const std::string kSnapshot =
    "snapshots/0b7e5a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c__11111111-2222-4333-8444-555555555555.kov";
inline const std::string kAttachment = "attachments/" + std::string(64, 'a');

// A small vault with one member of every common kind, a zero-size one and one over 64 KiB.
inline std::vector<ContainerMember> sample_members() {
  std::vector<std::uint8_t> big(70'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return {
      {"vault.meta", bytes_of("meta bytes"), 1},
      {"vault.prefs", bytes_of("prefs"), 1},
      {kNoteB, bytes_of("second note"), 1},
      {kNoteA, bytes_of("first note"), 1},
      {kSnapshot, bytes_of("snapshot"), 1},
      {"vault.themes", {}, 1},
      {kAttachment, big, 1},
  };
}

inline std::vector<std::uint8_t> member_bytes(const ContainerMember& m) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < m.repeat; ++i) out.insert(out.end(), m.data.begin(), m.data.end());
  return out;
}

// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-container-test-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Serves head and then zeros up to total bytes, so a container with huge zero-filled
// members can be verified without holding them.
class ZeroTailReader final : public ContainerReader {
 public:
  ZeroTailReader(std::vector<std::uint8_t> head, std::uint64_t total)
      : head_(std::move(head)), total_(total) {}
  common::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    if (pos_ > total_ || out.size() > total_ - pos_)
      return std::unexpected(common::IoError::unexpected_eof());
    for (auto& b : out) {
      b = pos_ < head_.size() ? head_[static_cast<std::size_t>(pos_)] : 0;
      ++pos_;
    }
    return {};
  }
  common::IoResult<void> read_at(std::uint64_t offset,
                                 std::span<std::uint8_t> out) const override {
    if (offset > total_ || out.size() > total_ - offset)
      return std::unexpected(common::IoError::unexpected_eof());
    for (auto& b : out) {
      b = offset < head_.size() ? head_[static_cast<std::size_t>(offset)] : 0;
      ++offset;
    }
    return {};
  }
  common::IoResult<void> seek_to(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  common::IoResult<std::uint64_t> seek_end() override {
    pos_ = total_;
    return total_;
  }

 private:
  std::vector<std::uint8_t> head_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

inline ContainerResult<std::vector<MemberRecord>> verify_bytes(std::span<const std::uint8_t> b) {
  MemoryContainerReader reader(b);
  return read_and_verify_container(reader);
}

}  // namespace kova::format::test
