// Writes the members of a verified container out as ordinary files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kova/format/backup_container.hpp"

namespace kova::format {
namespace {

using common::IoError;
using common::IoResult;

[[nodiscard]] std::unexpected<BackupContainerError> fail_io(const IoError& e) noexcept {
  return std::unexpected(BackupContainerError::from(e));
}

// Where the data area starts, recomputed from the records as the table they came from.
[[nodiscard]] std::uint64_t data_area_start(std::span<const MemberRecord> records) noexcept {
  std::uint64_t offset = kContainerHeaderSize;
  for (const auto& r : records) offset += r.path.size() + kContainerEntryOverhead;
  return offset;
}

[[nodiscard]] IoResult<void> create_parents(const std::filesystem::path& target) {
  std::error_code ec;
  // Missing directories get 0777 before the umask, like any directory of the vault.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

[[nodiscard]] IoResult<common::UniqueFd> open_for_writing(const std::filesystem::path& target) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return common::UniqueFd(fd);
}

// Copies exactly size bytes from the reader's position into the file, then syncs and closes it.
[[nodiscard]] IoResult<void> write_member(ContainerReader& reader, std::uint64_t size,
                                          const std::filesystem::path& target,
                                          std::span<std::uint8_t> buffer) {
  auto out = open_for_writing(target);
  if (!out) return std::unexpected(out.error());
  for (std::uint64_t remaining = size; remaining > 0;) {
    const auto chunk =
        buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size())));
    if (auto r = reader.read_exact(chunk); !r) return r;
    if (auto r = common::write_all(out->get(), chunk); !r) return r;
    remaining -= chunk.size();
  }
  if (auto r = common::sync_fd(out->get()); !r) return r;
  return out->close();
}

}  // namespace

ContainerResult<void> extract_all_members(ContainerReader& reader,
                                          std::span<const MemberRecord> records,
                                          const std::filesystem::path& dest_dir) {
  if (records.empty()) return {};
  std::vector<std::uint8_t> buffer(kContainerChunkSize);
  std::uint64_t offset = data_area_start(records);
  for (const auto& record : records) {
    const std::filesystem::path target = dest_dir / record.path;
    if (auto r = create_parents(target); !r) return fail_io(r.error());
    if (auto r = reader.seek_to(offset); !r) return fail_io(r.error());
    if (auto r = write_member(reader, record.size, target, buffer); !r) return fail_io(r.error());
    offset += record.size;
  }
  return {};
}

}  // namespace kova::format
