#pragma once
// The single-file backup container: verification of its header, member table
// and member digests. A verified container is read in place (vault_source.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/common/cause.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"

namespace kova::format {

inline constexpr std::size_t kContainerHeaderSize = 22;
inline constexpr std::uint32_t kContainerMaxMembers = 0x100000;
inline constexpr std::uint32_t kContainerMaxTableLength = 0x1000000;
inline constexpr std::size_t kContainerMaxPathLength = 1024;
// Bytes of a table entry besides its path: length (2), size (8), digest (32).
inline constexpr std::size_t kContainerEntryOverhead = 42;
// Member data is streamed through one buffer of this size.
inline constexpr std::size_t kContainerChunkSize = 65536;

struct MemberRecord {
  std::string path;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const MemberRecord&, const MemberRecord&) = default;
};

enum class ContainerErrorKind : std::uint8_t {
  Io,
  TooShort,
  Magic,
  Version,
  Reserved,
  CountCeiling,
  TableCeiling,
  InvalidPath,
  NotAllowlisted,
  Duplicate,
  Order,
  FamilyCap,
  Inconsistent,
  HashMismatch,
  Cancelled,
};

// One container condition, or an operating-system failure; the cause keeps
// the operating-system error, or where a parse check failed and what it found
// there (offsets from the start of the file, never a member's path).
struct BackupContainerError {
  ContainerErrorKind kind = ContainerErrorKind::Io;
  common::Cause cause{};

  [[nodiscard]] static BackupContainerError of(ContainerErrorKind k) noexcept { return {k, {}}; }
  [[nodiscard]] static BackupContainerError from(const common::IoError& e, std::string what = {}) {
    return {ContainerErrorKind::Io, common::Cause::io(std::move(what), e)};
  }
  [[nodiscard]] static BackupContainerError found(ContainerErrorKind k, const common::Found& f) {
    return {k, common::Cause::found({}, f)};
  }
  // The operating-system error of an Io failure; a default one otherwise.
  [[nodiscard]] common::IoError io() const noexcept {
    const common::IoError* e = cause.io_error();
    return e != nullptr ? *e : common::IoError{};
  }
  // The fixed English text; every I/O failure shares one text.
  [[nodiscard]] std::string_view text() const noexcept;
  // A table or digest check failed: the file is a container, damaged. Not an I/O
  // failure, a cancellation, or a file that is no container of this version.
  [[nodiscard]] bool is_damage() const noexcept;
};

template <class T>
using ContainerResult = std::expected<T, BackupContainerError>;

// Access to a container: exact reads and absolute seeks, and positional reads
// that several threads may make at once.
class ContainerReader {
 public:
  virtual ~ContainerReader() = default;
  // Fills out completely; a source that ends first is UnexpectedEof.
  [[nodiscard]] virtual common::IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;
  // Fills out from start + offset, like read_exact, and leaves the position alone.
  [[nodiscard]] virtual common::IoResult<void> read_at(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const = 0;
  // Positions the next read at start + offset.
  [[nodiscard]] virtual common::IoResult<void> seek_to(std::uint64_t offset) = 0;
  // Positions the next read at the end and returns the total size.
  [[nodiscard]] virtual common::IoResult<std::uint64_t> seek_end() = 0;
};

// Reads through a borrowed file descriptor.
class FileContainerReader final : public ContainerReader {
 public:
  // Tells the kernel the file is read front to back, for a larger read-ahead.
  explicit FileContainerReader(int fd) noexcept;
  [[nodiscard]] common::IoResult<void> read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] common::IoResult<void> read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const override;
  [[nodiscard]] common::IoResult<void> seek_to(std::uint64_t offset) override;
  [[nodiscard]] common::IoResult<std::uint64_t> seek_end() override;

 private:
  int fd_;
};

// Reads from borrowed bytes in memory.
class MemoryContainerReader final : public ContainerReader {
 public:
  explicit MemoryContainerReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] common::IoResult<void> read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] common::IoResult<void> read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const override;
  [[nodiscard]] common::IoResult<void> seek_to(std::uint64_t offset) override;
  [[nodiscard]] common::IoResult<std::uint64_t> seek_end() override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Lets a caller watch verification and stop it.
class VerifyHooks {
 public:
  virtual ~VerifyHooks() = default;
  // nullopt to go on, or the error to stop with.
  [[nodiscard]] virtual std::optional<BackupContainerError> check_cancel() = 0;
  virtual void tick(std::uint64_t done, std::uint64_t total, std::string_view label) = 0;
};

// Never cancels, ignores progress.
class NoopVerifyHooks final : public VerifyHooks {
 public:
  [[nodiscard]] std::optional<BackupContainerError> check_cancel() override { return std::nullopt; }
  void tick(std::uint64_t, std::uint64_t, std::string_view) override {}
};

// Opens path read-only and runs fn(ContainerReader&) on it; an open failure is an Io error.
template <class Fn>
[[nodiscard]] auto with_container_file(const std::filesystem::path& path, Fn&& fn)
    -> std::invoke_result_t<Fn, ContainerReader&> {
  auto fd = common::open_read(path);
  if (!fd) return std::unexpected(BackupContainerError::from(fd.error()));
  FileContainerReader reader(fd->get());
  return std::forward<Fn>(fn)(reader);
}

// The whole verification with hooks that never cancel; the verified records in table order.
[[nodiscard]] ContainerResult<std::vector<MemberRecord>> read_and_verify_container(
    ContainerReader& reader);
// Header, table and every member digest; the first failure ends it. Members are hashed on
// the calling thread and, for a container worth it, one more; hooks are called only from the
// calling thread, ticks count verified members upward, and of several damaged members the
// first in table order is the one reported.
[[nodiscard]] ContainerResult<std::vector<MemberRecord>> read_and_verify_container_hooked(
    ContainerReader& reader, VerifyHooks& hooks);
// Header and member table without digests; leaves the reader at the start of the data area.
[[nodiscard]] ContainerResult<std::vector<MemberRecord>> open_and_parse_member_table(
    ContainerReader& reader);
// Digest of one member whose data starts at offset, read through buffer (any non-empty size;
// verification uses kContainerChunkSize). Cancellation is checked before each chunk.
[[nodiscard]] ContainerResult<std::array<std::uint8_t, 32>> stream_member_hash(
    const ContainerReader& reader, std::uint64_t offset, const MemberRecord& record,
    std::span<std::uint8_t> buffer, VerifyHooks& hooks);

// A member of a damaged container, where salvage found it.
struct LocatedMember {
  MemberRecord record;      // size is what it occupies, even where its size field was damaged
  std::uint64_t offset = 0;  // of its first byte in the file
  bool intact = false;       // its bytes match its digest
};

// A member salvage lists: one it could not locate (its entry damaged, its path
// of no family, or its place unknown), or one read although its digest differs.
struct ContainerDamage {
  enum class Kind : std::uint8_t { Unlocatable, Mismatched } kind;
  std::string path;  // as found in the table, at most kContainerMaxPathLength bytes
};

struct SalvagedContainer {
  std::vector<LocatedMember> members;   // sorted by path, one per path
  std::vector<ContainerDamage> damage;  // table order, then paths met twice
};

// Reads a damaged container without judging it whole: header fields that
// disagree with the file are worked around, entries that do not parse are
// skipped up to the next that does, and each member is located by its digest
// where a size field is damaged. Fails only for a file too short for a header,
// an I/O failure outside member data, or a cancellation from hooks.
[[nodiscard]] ContainerResult<SalvagedContainer> salvage_container(ContainerReader& reader,
                                                                   VerifyHooks& hooks);

}  // namespace kova::format
