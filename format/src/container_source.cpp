// A verified container read in place: members at their offsets from the one
// descriptor that was verified.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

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
  ContainerSource(UniqueFd fd, std::vector<MemberRecord> records, bool leased)
      : fd_(std::move(fd)), records_(std::move(records)), leased_(leased) {
    // The data area follows the table the records came from.
    std::uint64_t offset = kContainerHeaderSize;
    for (const auto& r : records_) offset += r.path.size() + kContainerEntryOverhead;
    offsets_.reserve(records_.size());
    for (const auto& r : records_) {
      offsets_.push_back(offset);
      offset += r.size;
    }
  }

  IoResult<std::vector<AreaEntry>> list(VaultArea area) const override {
    const std::string prefix = std::string(kAreaDirs[static_cast<std::size_t>(area)]) + "/";
    std::vector<AreaEntry> out;
    // Paths are sorted, so an area's members lie together.
    auto it = std::lower_bound(records_.begin(), records_.end(), prefix,
                               [](const MemberRecord& r, const std::string& p) { return r.path < p; });
    for (; it != records_.end() && it->path.starts_with(prefix); ++it)
      out.push_back({it->path.substr(prefix.size()), true});
    return out;
  }

  ItemResult read(const Item& item, OutBuffer* out) const override {
    const std::string path =
        item.area ? item_path(*item.area, item.name) : std::string(item.name);
    const auto it = std::lower_bound(
        records_.begin(), records_.end(), path,
        [](const MemberRecord& r, const std::string& p) { return r.path < p; });
    if (it == records_.end() || it->path != path) return fail_io(IoError::from_errno(ENOENT));
    // Verification held every member to its family cap; an item of another cap
    // (a note path is never a snapshot's) is still held to its own.
    if (it->size > item.cap()) return refuse(Refusal::TooLarge);
    if (out == nullptr) return {};

    const auto size = static_cast<std::size_t>(it->size);
    std::uint8_t* data = out->resize(size);
    const std::uint64_t offset = offsets_[static_cast<std::size_t>(it - records_.begin())];
    if (auto r = common::read_exact_at(fd_.get(), offset, {data, size}); !r) {
      out->clear();
      // A file cut short since it was verified is no longer what was verified.
      if (r.error().kind == common::IoErrorKind::UnexpectedEof) return refuse(Refusal::Changed);
      return fail_io(r.error());
    }
    // What is exported must be what was verified: unless the lease held from
    // before verification to after this read, the member is hashed again.
    if (!lease_held() && !matches_digest(*it, {data, size})) {
      out->clear();
      return refuse(Refusal::Changed);
    }
    return {};
  }

 private:
  static bool matches_digest(const MemberRecord& record, std::span<const std::uint8_t> data) {
    common::Sha256 digest;
    std::uint8_t path_length[2];
    common::store_u16be(path_length, static_cast<std::uint16_t>(record.path.size()));
    digest.update(path_length);
    digest.update(common::as_bytes(record.path));
    digest.update(data);
    const auto out = digest.finish();
    return out && *out == record.sha256;
  }

  // Whether the lease is still unbroken; once a writer asks for the file it is
  // given up at once, so the writer does not wait, and never taken again.
  bool lease_held() const {
    if (!leased_) return false;
    if (common::platform::keep_read_lease(fd_.get())) return true;
    leased_ = false;
    return false;
  }

  UniqueFd fd_;
  std::vector<MemberRecord> records_;  // sorted by path, as verified
  std::vector<std::uint64_t> offsets_;
  mutable bool leased_;
};

}  // namespace

std::unique_ptr<VaultSource::Impl> make_container_source(UniqueFd fd,
                                                         std::vector<MemberRecord> records,
                                                         bool leased) {
  return std::make_unique<ContainerSource>(std::move(fd), std::move(records), leased);
}

}  // namespace kova::format
