// Container verification: header, member table, then every member's digest.

#include "kova/format/backup_container.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/sha256.hpp"
#include "member_path.hpp"

namespace kova::format {
namespace {

using common::IoError;
using Kind = ContainerErrorKind;
using Digest = std::array<std::uint8_t, 32>;

constexpr std::uint8_t kMagic[4] = {'K', 'V', 'B', '1'};
constexpr std::uint8_t kProtocolVersion = 0x01;
// The smallest table entry: a one-byte path.
constexpr std::size_t kMinEntrySize = kContainerEntryOverhead + 1;

[[nodiscard]] std::unexpected<BackupContainerError> fail(Kind kind) noexcept {
  return std::unexpected(BackupContainerError::of(kind));
}
// What a check found, for the reason line: the field, its offset in the file and the value read.
[[nodiscard]] std::unexpected<BackupContainerError> fail(Kind kind, std::string_view field,
                                                         std::uint64_t offset,
                                                         std::optional<std::uint64_t> value = {},
                                                         bool byte = false) {
  return std::unexpected(BackupContainerError::found(kind, {field, offset, value, byte}));
}
// A length field that disagrees with the rest of the file.
[[nodiscard]] std::unexpected<BackupContainerError> fail_length(std::string_view field,
                                                                std::uint64_t offset,
                                                                std::uint64_t value,
                                                                std::uint64_t expected) {
  return std::unexpected(
      BackupContainerError::found(Kind::Inconsistent, {field, offset, value, false, expected}));
}
// where: the part of the file being read, for the reason line; empty for the file as a whole.
[[nodiscard]] std::unexpected<BackupContainerError> fail_io(const IoError& e,
                                                            std::string where = {}) {
  return std::unexpected(BackupContainerError::from(e, std::move(where)));
}
// OpenSSL's digest calls fail only when they cannot allocate.
[[nodiscard]] std::unexpected<BackupContainerError> fail_digest() {
  return fail_io(IoError::from_errno(ENOMEM));
}

struct Header {
  std::uint32_t member_count = 0;
  std::uint64_t data_length = 0;
  std::uint32_t table_length = 0;
};

// Reads and checks the header and that the three areas fill the file exactly.
ContainerResult<Header> read_header(ContainerReader& reader) {
  const auto file_size = reader.seek_end();
  if (!file_size) return fail_io(file_size.error());
  if (auto r = reader.seek_to(0); !r) return fail_io(r.error());
  if (*file_size < kContainerHeaderSize) return fail(Kind::TooShort);

  std::array<std::uint8_t, kContainerHeaderSize> raw{};
  if (auto r = reader.read_exact(raw); !r) return fail_io(r.error(), "header");
  if (std::memcmp(raw.data(), kMagic, sizeof kMagic) != 0) return fail(Kind::Magic, "magic", 0);
  if (raw[4] != kProtocolVersion) return fail(Kind::Version, "protocol_version", 4, raw[4], true);
  if (raw[5] != 0x00) return fail(Kind::Reserved, "reserved byte", 5, raw[5], true);
  Header h;
  h.member_count = common::load_u32be(raw.data() + 6);
  h.data_length = common::load_u64be(raw.data() + 10);
  h.table_length = common::load_u32be(raw.data() + 18);
  if (h.member_count > kContainerMaxMembers)
    return fail(Kind::CountCeiling, "member_count", 6, h.member_count);
  if (h.table_length > kContainerMaxTableLength)
    return fail(Kind::TableCeiling, "table_length", 18, h.table_length);

  // Header and table are bounded, so only adding data_length can overflow.
  const std::uint64_t head = kContainerHeaderSize + std::uint64_t{h.table_length};
  if (h.data_length > std::numeric_limits<std::uint64_t>::max() - head ||
      head + h.data_length != *file_size) {
    if (*file_size < head) return fail(Kind::Inconsistent, "table_length", 18, h.table_length);
    return fail_length("data_length", 10, h.data_length, *file_size - head);
  }
  return h;
}

[[nodiscard]] bool bytes_less(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
  return std::ranges::lexicographical_compare(a, b);
}

ContainerResult<std::vector<MemberRecord>> parse_member_table(std::span<const std::uint8_t> table,
                                                              const Header& h) {
  common::ByteCursor cursor(table);
  std::vector<MemberRecord> records;
  // The table bounds how many entries can exist, whatever member_count claims.
  records.reserve(std::min<std::size_t>(h.member_count, table.size() / kMinEntrySize));
  std::span<const std::uint8_t> previous;
  std::uint64_t size_sum = 0;

  // Offsets in the reason are from the start of the file.
  const auto at = [&](std::size_t table_offset) { return kContainerHeaderSize + table_offset; };
  for (std::uint32_t i = 0; i < h.member_count; ++i) {
    const std::size_t entry = cursor.offset();
    const auto path_length = cursor.u16be();
    if (!path_length) return fail(Kind::Inconsistent, "table entry", at(entry));
    if (*path_length == 0 || *path_length > kContainerMaxPathLength)
      return fail(Kind::InvalidPath, "path_length", at(entry), *path_length);
    if (cursor.remaining() < std::size_t{*path_length} + 40)
      return fail(Kind::Inconsistent, "path_length", at(entry), *path_length);

    // The remaining check above covers these reads.
    const auto path = *cursor.bytes(*path_length);
    const auto family = member_path_family(path);
    if (!family) return fail(family.error(), "member path", at(entry + 2));
    if (i > 0) {
      if (std::ranges::equal(path, previous))
        return fail(Kind::Duplicate, "member path", at(entry + 2));
      if (bytes_less(path, previous)) return fail(Kind::Order, "member path", at(entry + 2));
    }
    previous = path;

    const std::size_t size_offset = cursor.offset();
    const std::uint64_t size = *cursor.u64be();
    if (size > family->size_cap) return fail(Kind::FamilyCap, "member size", at(size_offset), size);
    if (size > std::numeric_limits<std::uint64_t>::max() - size_sum)
      return fail(Kind::Inconsistent, "member size", at(size_offset), size);
    size_sum += size;

    MemberRecord record;
    record.path.assign(common::as_text(path));
    record.size = size;
    const auto digest = *cursor.bytes(record.sha256.size());
    std::ranges::copy(digest, record.sha256.begin());
    records.push_back(std::move(record));
  }
  if (!cursor.at_end()) return fail_length("table_length", 18, table.size(), cursor.offset());
  if (size_sum != h.data_length) return fail_length("data_length", 10, h.data_length, size_sum);
  return records;
}

}  // namespace

std::string_view BackupContainerError::text() const noexcept {
  switch (kind) {
    case Kind::Io: return "backup container io failure";
    case Kind::TooShort: return "backup container too short to parse a header";
    case Kind::Magic: return "backup container magic mismatch (expected KVB1)";
    case Kind::Version: return "backup container protocol_version mismatch (expected 0x01)";
    case Kind::Reserved: return "backup container reserved byte must be 0x00";
    case Kind::CountCeiling: return "backup container member_count exceeds the reference ceiling";
    case Kind::TableCeiling: return "backup container member table exceeds the reference ceiling";
    case Kind::InvalidPath: return "backup container member path is invalid";
    case Kind::NotAllowlisted: return "backup container member path is not allowlisted";
    case Kind::Duplicate: return "backup container has a duplicate member path";
    case Kind::Order: return "backup container member table is not in canonical order";
    case Kind::FamilyCap: return "backup container member length exceeds its family cap";
    case Kind::Inconsistent: return "backup container length fields are inconsistent";
    case Kind::HashMismatch: return "backup container member hash mismatch (file is damaged)";
    case Kind::Cancelled: return "backup container operation cancelled";
  }
  return "backup container io failure";
}

bool BackupContainerError::is_damage() const noexcept {
  switch (kind) {
    case Kind::CountCeiling:
    case Kind::TableCeiling:
    case Kind::InvalidPath:
    case Kind::NotAllowlisted:
    case Kind::Duplicate:
    case Kind::Order:
    case Kind::FamilyCap:
    case Kind::Inconsistent:
    case Kind::HashMismatch: return true;
    case Kind::Io:
    case Kind::TooShort:
    case Kind::Magic:
    case Kind::Version:
    case Kind::Reserved:
    case Kind::Cancelled: return false;
  }
  return false;
}

ContainerResult<std::vector<MemberRecord>> open_and_parse_member_table(ContainerReader& reader) {
  const auto header = read_header(reader);
  if (!header) return std::unexpected(header.error());
  // Allocated only now that the header bounds it and the file is known to hold it.
  std::vector<std::uint8_t> table(header->table_length);
  if (auto r = reader.read_exact(table); !r) return fail_io(r.error(), "member table");
  return parse_member_table(table, *header);
}

ContainerResult<Digest> stream_member_hash(const ContainerReader& reader, std::uint64_t offset,
                                           const MemberRecord& record,
                                           std::span<std::uint8_t> buffer, VerifyHooks& hooks) {
  if (record.path.size() > kContainerMaxPathLength) return fail(Kind::InvalidPath);
  if (buffer.empty() && record.size > 0) return fail_io(IoError::from_errno(EINVAL));

  common::Sha256 digest;
  std::uint8_t path_length[2];
  common::store_u16be(path_length, static_cast<std::uint16_t>(record.path.size()));
  digest.update(path_length);
  digest.update(common::as_bytes(record.path));

  for (std::uint64_t done = 0; done < record.size;) {
    if (auto stop = hooks.check_cancel()) return std::unexpected(*stop);
    const auto chunk = buffer.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(record.size - done, buffer.size())));
    if (auto r = reader.read_at(offset + done, chunk); !r)
      return fail_io(r.error(), "member data at offset " + std::to_string(offset + done));
    digest.update(chunk);
    done += chunk.size();
  }
  const auto out = digest.finish();
  if (!out) return fail_digest();
  return *out;
}

namespace {

// Below this much member data the calling thread verifies alone: starting a
// second thread would cost about what it saves.
constexpr std::uint64_t kTwoThreadMinBytes = std::uint64_t{1} << 20;
// How often the calling thread, its share done, answers cancellation while it
// waits for the other.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);

// Hands members out in table order to the threads that hash them. When member i
// fails, every member before it has been handed out already: once those are
// finished the first failure in table order is known, so nothing after i is
// handed out and whatever after i is in progress is dropped.
class MemberQueue {
 public:
  struct Claim {
    std::size_t index;
    std::uint64_t offset;
  };

  explicit MemberQueue(const std::vector<MemberRecord>& records)
      : records_(records), first_failure_(records.size()) {
    // The data area follows the table the records came from.
    next_offset_ = kContainerHeaderSize;
    for (const auto& r : records_) next_offset_ += r.path.size() + kContainerEntryOverhead;
  }

  [[nodiscard]] const MemberRecord& record(std::size_t index) const { return records_[index]; }
  [[nodiscard]] std::uint64_t member_count() const noexcept { return records_.size(); }

  [[nodiscard]] std::optional<Claim> next() {
    const std::lock_guard lock(mutex_);
    if (next_ >= first_failure_.load() || stopped_.load()) return std::nullopt;
    const Claim claim{next_, next_offset_};
    next_offset_ += records_[next_].size;
    ++next_;
    return claim;
  }
  void failed(std::size_t index) noexcept {
    std::size_t seen = first_failure_.load();
    while (index < seen && !first_failure_.compare_exchange_weak(seen, index)) {
    }
  }
  // True once the member at index no longer matters.
  [[nodiscard]] bool dropped(std::size_t index) const noexcept {
    return stopped_.load() || first_failure_.load() < index;
  }
  void verified() noexcept { verified_.fetch_add(1); }
  [[nodiscard]] std::uint64_t verified_count() const noexcept { return verified_.load(); }

  // Called from the calling thread only, which alone reads cancel_ again.
  void cancel(const BackupContainerError& error) noexcept {
    cancel_ = error;
    stopped_.store(true);
  }
  [[nodiscard]] const std::optional<BackupContainerError>& cancelled() const noexcept {
    return cancel_;
  }

 private:
  const std::vector<MemberRecord>& records_;
  std::mutex mutex_;
  std::size_t next_ = 0;              // guarded by mutex_
  std::uint64_t next_offset_ = 0;     // guarded by mutex_
  std::atomic<std::size_t> first_failure_;  // the member count while none has failed
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> verified_{0};
  std::optional<BackupContainerError> cancel_;
};

// What a worker hashes under: it drops its member when the queue says so. On the
// calling thread it also asks the caller's hooks and passes progress on.
class WorkerHooks final : public VerifyHooks {
 public:
  WorkerHooks(MemberQueue& queue, VerifyHooks* caller) noexcept : queue_(queue), caller_(caller) {}

  [[nodiscard]] std::optional<BackupContainerError> check_cancel() override {
    if (caller_ != nullptr) {
      report_progress();
      if (auto stop = caller_->check_cancel()) {
        queue_.cancel(*stop);
        return stop;
      }
    }
    if (queue_.dropped(member)) return BackupContainerError::of(Kind::Cancelled);
    return std::nullopt;
  }
  void tick(std::uint64_t, std::uint64_t, std::string_view) override {}

  // Ticks once for each member verified since the last call, on either thread.
  void report_progress() {
    if (caller_ == nullptr) return;
    const std::uint64_t verified = queue_.verified_count();
    while (ticked_ < verified) caller_->tick(++ticked_, queue_.member_count(), "verify");
  }

  std::size_t member = 0;  // the member being hashed

 private:
  MemberQueue& queue_;
  VerifyHooks* caller_;
  std::uint64_t ticked_ = 0;
};

struct Failure {
  std::size_t index = std::numeric_limits<std::size_t>::max();
  BackupContainerError error{};
};

// Hashes members from the queue until it runs dry; the worker's first failure, if any.
Failure hash_members(const ContainerReader& reader, MemberQueue& queue,
                     std::span<std::uint8_t> buffer, WorkerHooks& hooks) {
  while (const auto claim = queue.next()) {
    hooks.member = claim->index;
    if (auto stop = hooks.check_cancel()) return {claim->index, *stop};
    const MemberRecord& record = queue.record(claim->index);
    auto digest = stream_member_hash(reader, claim->offset, record, buffer, hooks);
    if (digest && *digest != record.sha256)
      digest = fail(Kind::HashMismatch, "member data", claim->offset);
    if (!digest) {
      queue.failed(claim->index);
      return {claim->index, digest.error()};
    }
    queue.verified();
    hooks.report_progress();
  }
  return {};
}

}  // namespace

ContainerResult<std::vector<MemberRecord>> read_and_verify_container_hooked(ContainerReader& reader,
                                                                            VerifyHooks& hooks) {
  auto records = open_and_parse_member_table(reader);
  if (!records) return records;
  std::uint64_t data_length = 0;
  for (const auto& r : *records) data_length += r.size;

  MemberQueue queue(*records);
  WorkerHooks own_hooks(queue, &hooks);
  // One buffer per thread, whatever the member sizes. Declared before the
  // helper's future, which an early exit therefore waits for first.
  std::vector<std::uint8_t> own_buffer(kContainerChunkSize);
  std::vector<std::uint8_t> helper_buffer;
  WorkerHooks helper_hooks(queue, nullptr);
  std::future<Failure> helper;
  if (records->size() > 1 && data_length >= kTwoThreadMinBytes) {
    helper_buffer.resize(kContainerChunkSize);
    try {
      helper = std::async(std::launch::async, [&] {
        return hash_members(reader, queue, helper_buffer, helper_hooks);
      });
    } catch (const std::system_error&) {
      // No thread to be had: this one verifies alone.
    }
  }

  Failure first = hash_members(reader, queue, own_buffer, own_hooks);
  if (helper.valid()) {
    while (helper.wait_for(kWaitPoll) != std::future_status::ready) {
      own_hooks.report_progress();
      if (queue.cancelled()) continue;
      if (auto stop = hooks.check_cancel()) queue.cancel(*stop);
    }
    if (const Failure other = helper.get(); other.index < first.index) first = other;
  }
  if (queue.cancelled()) return std::unexpected(*queue.cancelled());
  if (first.index < records->size()) return std::unexpected(first.error);
  own_hooks.report_progress();
  return records;
}

ContainerResult<std::vector<MemberRecord>> read_and_verify_container(ContainerReader& reader) {
  NoopVerifyHooks hooks;
  return read_and_verify_container_hooked(reader, hooks);
}

}  // namespace kova::format
