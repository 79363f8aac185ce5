// A verified container read in place: members at their offsets from the one
// descriptor that was verified.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/sha256.hpp"
#include "vault_source_impl.hpp"

namespace kova::format {

using common::IoError;
using common::IoResult;
using common::UniqueFd;

// Takes a read lease on the container: while it holds, nobody can open the file
// for writing or truncate it (the kernel makes them wait for us), so what was
// verified is what is read. It cannot be had for a file someone has open for
// writing, a file of another user, or on some file systems; then every member
// is hashed again as it is read.
bool take_read_lease(int fd) { return common::platform::take_read_lease(fd); }

namespace {

class ContainerSource final : public VaultSource::Impl {
 public:
  ContainerSource(UniqueFd fd, std::vector<LocatedMember> members,
                  std::vector<SkippedItem> skipped, bool leased)
      : fd_(std::move(fd)),
        members_(std::move(members)),
        skipped_(std::move(skipped)),
        leased_(leased) {}

  std::span<const SkippedItem> skipped_items() const override { return skipped_; }
  std::vector<std::string> mismatched_members() const override {
    std::vector<std::string> paths;
    for (const LocatedMember& m : members_) {
      if (!m.intact) paths.push_back(m.record.path);
    }
    return paths;
  }

  IoResult<std::vector<AreaEntry>> list(VaultArea area) const override {
    const std::string prefix = std::string(kAreaDirs[static_cast<std::size_t>(area)]) + "/";
    std::vector<AreaEntry> out;
    // Paths are sorted, so an area's members lie together.
    auto it = std::lower_bound(members_.begin(), members_.end(), prefix, by_path);
    for (; it != members_.end() && it->record.path.starts_with(prefix); ++it)
      out.push_back({it->record.path.substr(prefix.size())});
    return out;
  }

  ItemResult read(const Item& item, OutBuffer* out) const override {
    const std::string path =
        item.area ? item_path(*item.area, item.name) : std::string(item.name);
    const auto it = std::lower_bound(members_.begin(), members_.end(), path, by_path);
    if (it == members_.end() || it->record.path != path)
      return fail_io(IoError::from_errno(ENOENT));
    // Verification held every member to its family cap; an item of another cap
    // (a note path is never a snapshot's), or a salvaged one, is held to its own.
    if (it->record.size > item.cap()) return refuse(Refusal::TooLarge);
    if (out == nullptr) return {};

    const auto size = static_cast<std::size_t>(it->record.size);
    std::uint8_t* data = out->resize(size);
    if (auto r = common::read_exact_at(fd_.get(), it->offset, {data, size}); !r) {
      out->clear();
      // A file cut short since it was verified is no longer what was verified.
      if (r.error().kind == common::IoErrorKind::UnexpectedEof) return refuse(Refusal::Changed);
      return fail_io(r.error());
    }
    // What is exported must be what was verified: unless the lease held from
    // before verification to after this read, the member is hashed again. A
    // salvaged member that never matched its digest is left to its own
    // authentication.
    if (it->intact && !lease_held() && !matches_digest(it->record, {data, size})) {
      out->clear();
      return refuse(Refusal::Changed);
    }
    return {};
  }

 private:
  static bool by_path(const LocatedMember& m, const std::string& p) { return m.record.path < p; }

  static bool matches_digest(const MemberRecord& record, std::span<const std::uint8_t> data) {
    common::Sha256 digest;
    std::uint8_t path_length[2];
    common::store_u16be(path_length, static_cast<std::uint16_t>(record.path.size()));
    digest.update(path_length);
    digest.update(common::as_bytes(record.path));
    digest.update(data);
    const auto out = digest.finish();
    // A hash libcrypto had no memory for says nothing about the member.
    if (!out) throw std::bad_alloc();
    return *out == record.sha256;
  }

  // Whether the lease is still unbroken; once a writer asks for the file it is
  // given up at once, so the writer does not wait, and never taken again.
  bool lease_held() const {
    if (!leased_.load(std::memory_order_relaxed)) return false;
    if (common::platform::keep_read_lease(fd_.get())) return true;
    leased_.store(false, std::memory_order_relaxed);
    return false;
  }

  UniqueFd fd_;
  std::vector<LocatedMember> members_;  // sorted by path
  std::vector<SkippedItem> skipped_;
  // Members are read from several threads at once.
  mutable std::atomic<bool> leased_;
};

}  // namespace

std::unique_ptr<VaultSource::Impl> make_container_source(UniqueFd fd,
                                                         std::vector<LocatedMember> members,
                                                         std::vector<SkippedItem> skipped,
                                                         bool leased) {
  return std::make_unique<ContainerSource>(std::move(fd), std::move(members), std::move(skipped),
                                           leased);
}

}  // namespace kova::format
