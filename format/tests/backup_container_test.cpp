// Verification of whole containers: the good path, one case per failure, and
// corruption loops that must never let a damaged file through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "container_test_support.hpp"

namespace kova::format::test {
namespace {

using testing::build_container;
using testing::build_container_head;
using testing::container_member_digest;
using testing::ContainerKnobs;
using testing::kDataLengthOffset;
using testing::kMemberCountOffset;
using testing::kTableLengthOffset;
using testing::kTableOffset;
using Kind = ContainerErrorKind;

TEST(BackupContainerVerify, GoodContainerGivesRecordsInCanonicalOrder) {
  const auto members = sample_members();
  const auto bytes = build_container(members);
  const auto records = verify_bytes(bytes);
  ASSERT_TRUE(records) << records.error().text();

  std::vector<ContainerMember> sorted = members;
  std::ranges::sort(sorted, {}, &ContainerMember::path);
  ASSERT_EQ(records->size(), sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ((*records)[i].path, sorted[i].path);
    EXPECT_EQ((*records)[i].size, sorted[i].size());
    EXPECT_EQ((*records)[i].sha256, container_member_digest(sorted[i]));
  }
}

TEST(BackupContainerVerify, EmptyContainerIsExactlyTheHeader) {
  const auto bytes = build_container({});
  ASSERT_EQ(bytes.size(), 22u);
  const auto records = verify_bytes(bytes);
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_TRUE(records->empty());
}

// Offset of the first byte of the data area in a container built by the builder.
std::size_t data_start(const std::vector<std::uint8_t>& c) {
  return kTableOffset + common::load_u32be(c.data() + kTableLengthOffset);
}

std::vector<std::uint8_t> with_patch(std::vector<ContainerMember> members,
                                     const std::function<void(std::vector<std::uint8_t>&)>& patch,
                                     const ContainerKnobs& knobs = {}) {
  auto bytes = build_container(members, knobs);
  patch(bytes);
  return bytes;
}

std::vector<ContainerMember> one(std::string path, std::string data = "x") {
  return {{std::move(path), bytes_of(data), 1}};
}

TEST(BackupContainerVerify, EachFaultGivesItsOwnError) {
  const auto none = [](std::vector<std::uint8_t>&) {};
  const std::string upper_note = "notes/0B7E5A3C-1f2d-4e6a-9b8c-7d6e5f4a3b2c.kov";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Kind expected;
  } cases[] = {
      {"21 bytes", with_patch({}, [](auto& b) { b.pop_back(); }), Kind::TooShort},
      {"magic KVB2", with_patch(sample_members(), [](auto& b) { b[3] = '2'; }), Kind::Magic},
      {"version 2", with_patch(sample_members(), [](auto& b) { b[4] = 0x02; }), Kind::Version},
      {"reserved 1", with_patch(sample_members(), [](auto& b) { b[5] = 0x01; }), Kind::Reserved},
      {"count ceiling checked before table ceiling",
       with_patch({},
                  [](auto& b) {
                    common::store_u32be(b.data() + kMemberCountOffset, 0x100001);
                    common::store_u32be(b.data() + kTableLengthOffset, 0x1000001);
                  }),
       Kind::CountCeiling},
      {"table ceiling",
       with_patch({},
                  [](auto& b) { common::store_u32be(b.data() + kTableLengthOffset, 0x1000001); }),
       Kind::TableCeiling},
      {"table at its ceiling but beyond the file, rejected before it is read",
       with_patch({},
                  [](auto& b) { common::store_u32be(b.data() + kTableLengthOffset, 0x1000000); }),
       Kind::Inconsistent},
      {"one byte appended", with_patch(sample_members(), [](auto& b) { b.push_back(0); }),
       Kind::Inconsistent},
      {"one byte missing", with_patch(sample_members(), [](auto& b) { b.pop_back(); }),
       Kind::Inconsistent},
      {"data_length overflows with the header",
       with_patch({},
                  [](auto& b) {
                    common::store_u64be(b.data() + kDataLengthOffset,
                                        std::numeric_limits<std::uint64_t>::max() - 21);
                  }),
       Kind::Inconsistent},
      {"trailing unused table byte", with_patch(sample_members(), none, {.table_padding = 1}),
       Kind::Inconsistent},
      {"sizes short of data_length", with_patch(sample_members(), none, {.data_padding = 1}),
       Kind::Inconsistent},
      {"member_count beyond the entries",
       with_patch(sample_members(),
                  [](auto& b) {
                    common::store_u32be(b.data() + kMemberCountOffset,
                                        common::load_u32be(b.data() + kMemberCountOffset) + 1);
                  }),
       Kind::Inconsistent},
      {"path_length beyond the table",
       with_patch(one("vault.meta"),
                  [](auto& b) { common::store_u16be(b.data() + kTableOffset, 1000); }),
       Kind::Inconsistent},
      {"path_length 0",
       with_patch(one("vault.meta"),
                  [](auto& b) { common::store_u16be(b.data() + kTableOffset, 0); }),
       Kind::InvalidPath},
      {"path_length over 1024",
       with_patch(one("vault.meta"),
                  [](auto& b) { common::store_u16be(b.data() + kTableOffset, 1025); }),
       Kind::InvalidPath},
      {"order", with_patch({{"vault.prefs", {}, 1}, {"vault.meta", {}, 1}}, none, {.sort = false}),
       Kind::Order},
      {"duplicate",
       with_patch({{"vault.meta", {}, 1}, {"vault.meta", {}, 1}}, none, {.sort = false}),
       Kind::Duplicate},
      {"upper-case UUID", with_patch(one(upper_note), none), Kind::NotAllowlisted},
      {"dot-dot component", with_patch(one("notes/../vault.meta"), none), Kind::InvalidPath},
      {"doubled slash", with_patch(one("notes//x"), none), Kind::InvalidPath},
      {"meta over its cap", with_patch({{"vault.meta", {0}, 65'982}}, none), Kind::FamilyCap},
      {"flipped data bit",
       with_patch(sample_members(), [](auto& b) { b[data_start(b) + 3] ^= 0x04; }),
       Kind::HashMismatch},
      {"flipped bit in the last chunk of a large member",
       with_patch(sample_members(), [](auto& b) { b[data_start(b) + 69'999] ^= 0x80; }),
       Kind::HashMismatch},
      {"renamed member keeps its old digest",
       with_patch(one(kNoteA, "note body"),
                  [](auto& b) {
                    b[kTableOffset + 2 + 6] = 'f'; /* first UUID digit 0 -> f */
                  }),
       Kind::HashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_bytes(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected) << result.error().text();
  }
}

TEST(BackupContainerVerify, ErrorTexts) {
  const std::pair<Kind, std::string_view> texts[] = {
      {Kind::Io, "backup container io failure"},
      {Kind::TooShort, "backup container too short to parse a header"},
      {Kind::Magic, "backup container magic mismatch (expected KVB1)"},
      {Kind::Version, "backup container protocol_version mismatch (expected 0x01)"},
      {Kind::Reserved, "backup container reserved byte must be 0x00"},
      {Kind::CountCeiling, "backup container member_count exceeds the reference ceiling"},
      {Kind::TableCeiling, "backup container member table exceeds the reference ceiling"},
      {Kind::InvalidPath, "backup container member path is invalid"},
      {Kind::NotAllowlisted, "backup container member path is not allowlisted"},
      {Kind::Duplicate, "backup container has a duplicate member path"},
      {Kind::Order, "backup container member table is not in canonical order"},
      {Kind::FamilyCap, "backup container member length exceeds its family cap"},
      {Kind::Inconsistent, "backup container length fields are inconsistent"},
      {Kind::HashMismatch, "backup container member hash mismatch (file is damaged)"},
      {Kind::Cancelled, "backup container operation cancelled"},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(BackupContainerError::of(kind).text(), text);
  const auto io = BackupContainerError::from(common::IoError::from_errno(EACCES));
  EXPECT_EQ(io.text(), "backup container io failure");
  EXPECT_EQ(io.io().errno_value, EACCES);
}

// Family caps checked at full size without holding the members: the reader serves zeros.
TEST(BackupContainerVerify, FamilyCapAtFullSize) {
  const struct {
    std::string path;
    std::uint64_t size;
    bool passes;
  } cases[] = {
      {kNoteA, 17'825'792, true},
      {kNoteA, 17'825'793, false},
      {kAttachment, 17'825'793, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    const std::vector<ContainerMember> members = {{c.path, {0}, c.size}};
    auto head = build_container_head(members);
    const std::uint64_t total = head.size() + c.size;
    ZeroTailReader reader(std::move(head), total);
    const auto result = read_and_verify_container(reader);
    if (c.passes) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->at(0).size, c.size);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, Kind::FamilyCap);
    }
  }
}

TEST(BackupContainerVerify, EveryTruncationFails) {
  const auto bytes = build_container(sample_members());
  for (std::size_t n = 0; n < bytes.size(); n += n < 2000 ? 1 : 997) {
    const auto result = verify_bytes(std::span(bytes).first(n));
    ASSERT_FALSE(result) << "length " << n;
    EXPECT_EQ(result.error().kind, n < 22 ? Kind::TooShort : Kind::Inconsistent) << "length " << n;
  }
}

// Every byte of the file is covered by some check: no single change gets through.
TEST(BackupContainerVerify, EveryByteChangeFails) {
  std::vector<ContainerMember> members = {
      {"vault.meta", bytes_of("m"), 1}, {kNoteA, bytes_of("note"), 1}, {"vault.themes", {}, 1}};
  const auto good = build_container(members);
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const std::uint8_t mask : {0x01, 0x80}) {
      auto bad = good;
      bad[i] ^= mask;
      ASSERT_FALSE(verify_bytes(bad)) << "byte " << i << " mask " << int{mask};
    }
  }
}

// Cancels at the n-th check and records the progress it was shown.
class CancelAt final : public VerifyHooks {
 public:
  explicit CancelAt(int n) : cancel_at_(n) {}
  std::optional<BackupContainerError> check_cancel() override {
    if (++checks_ == cancel_at_) return BackupContainerError::of(Kind::Cancelled);
    return std::nullopt;
  }
  void tick(std::uint64_t done, std::uint64_t total, std::string_view label) override {
    ticks.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + std::string(label));
  }
  std::vector<std::string> ticks;

 private:
  int cancel_at_;
  int checks_ = 0;
};

TEST(BackupContainerVerify, HooksSeeProgressAndCanCancel) {
  // In table order: the note (1 chunk), vault.meta (1 chunk), vault.themes (empty).
  const std::vector<ContainerMember> members = {
      {"vault.meta", bytes_of("m"), 1}, {kNoteA, bytes_of("n"), 1}, {"vault.themes", {}, 1}};
  const auto bytes = build_container(members);

  {
    CancelAt never(0);
    MemoryContainerReader reader(bytes);
    ASSERT_TRUE(read_and_verify_container_hooked(reader, never));
    EXPECT_EQ(never.ticks, (std::vector<std::string>{"1/3 verify", "2/3 verify", "3/3 verify"}));
  }
  // Checks come before each member and before each of its chunks: the 4th is the second
  // member's chunk, so exactly one member was done.
  for (const auto& [at, done] : {std::pair{1, 0u}, {2, 0u}, {3, 1u}, {4, 1u}, {5, 2u}}) {
    SCOPED_TRACE(at);
    CancelAt hooks(at);
    MemoryContainerReader reader(bytes);
    const auto result = read_and_verify_container_hooked(reader, hooks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_EQ(hooks.ticks.size(), done);
  }
}

TEST(BackupContainerVerify, LargeMemberIsCancelledBetweenChunks) {
  const std::vector<ContainerMember> members = {{kAttachment, {1, 2, 3, 4}, 100'000}};
  const auto bytes = build_container(members);
  MemoryContainerReader reader(bytes);
  auto records = open_and_parse_member_table(reader);
  ASSERT_TRUE(records);
  std::vector<std::uint8_t> buffer(kContainerChunkSize);
  CancelAt hooks(5);  // 400,000 bytes are 7 chunks; the 5th check stops it
  const auto digest = stream_member_hash(reader, data_start(bytes), records->at(0), buffer, hooks);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind, Kind::Cancelled);
}

TEST(BackupContainerVerify, StreamedDigestMatchesWholeMemberDigest) {
  const ContainerMember member{kAttachment, {9, 8, 7}, 50'000};
  const auto bytes = build_container(std::vector{member});
  MemoryContainerReader reader(bytes);
  auto records = open_and_parse_member_table(reader);
  ASSERT_TRUE(records);
  // An odd buffer size so chunk borders fall anywhere.
  std::vector<std::uint8_t> buffer(1000 + 7);
  NoopVerifyHooks hooks;
  const auto digest = stream_member_hash(reader, data_start(bytes), records->at(0), buffer, hooks);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, container_member_digest(member));
}

TEST(BackupContainerVerify, ContainerFileOnDisk) {
  ScratchDir dir;
  const auto file = dir.path() / "vault.kova-backup";
  ASSERT_TRUE(testing::write_container_file(file, sample_members()));
  const auto records = with_container_file(file, read_and_verify_container);
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(records->size(), sample_members().size());

  const auto missing = with_container_file(dir.path() / "absent", read_and_verify_container);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_TRUE(missing.error().io().is_not_found());
}

// Byte ranges of a container, for readers that fault or stall on part of it.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  [[nodiscard]] bool touches(std::uint64_t offset, std::size_t n) const {
    return offset < end && begin < offset + n;
  }
};

// A container in memory whose first member is read only once the second has been
// (or a second has passed), so the two are hashed side by side with the second
// one ending first; reads touching bad fail with EIO.
class SecondMemberFirstReader final : public ContainerReader {
 public:
  SecondMemberFirstReader(std::vector<std::uint8_t> bytes, ByteRange first, ByteRange second,
                          ByteRange bad)
      : bytes_(std::move(bytes)), memory_(bytes_), first_(first), second_(second), bad_(bad) {}
  common::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    return memory_.read_exact(out);
  }
  common::IoResult<void> read_at(std::uint64_t offset,
                                 std::span<std::uint8_t> out) const override {
    if (second_.touches(offset, out.size())) {
      const std::lock_guard lock(mutex_);
      second_read_ = true;
      cv_.notify_all();
    }
    if (first_.touches(offset, out.size())) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return second_read_; });
    }
    if (bad_.touches(offset, out.size())) return std::unexpected(common::IoError::from_errno(EIO));
    return memory_.read_at(offset, out);
  }
  common::IoResult<void> seek_to(std::uint64_t offset) override { return memory_.seek_to(offset); }
  common::IoResult<std::uint64_t> seek_end() override { return memory_.seek_end(); }

 private:
  std::vector<std::uint8_t> bytes_;
  MemoryContainerReader memory_;
  ByteRange first_, second_, bad_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool second_read_ = false;
};

// Two members big enough to be hashed on two threads: whichever damage is found
// first, the report names the damage of the first member in table order.
TEST(BackupContainerVerify, FirstDamagedMemberInTableOrderIsReported) {
  const std::vector<ContainerMember> members = {
      {"attachments/" + std::string(64, '1'), {1, 2, 3, 4, 5, 6, 7}, 300'000},
      {"attachments/" + std::string(64, '2'), {9, 8, 7}, 1000}};
  const auto good = build_container(members);
  const std::uint64_t start = data_start(good);
  const ByteRange first{start, start + members[0].size()};
  const ByteRange second{first.end, good.size()};
  const ByteRange last_of_first{first.end - 1, first.end};
  const ByteRange none{};

  const struct {
    const char* label;
    std::optional<std::uint64_t> flipped;
    ByteRange bad;
    std::optional<Kind> reported;
  } cases[] = {
      {"both good", std::nullopt, none, std::nullopt},
      {"first mismatches, second unreadable", last_of_first.begin, second, Kind::HashMismatch},
      {"first unreadable, second mismatches", second.begin, last_of_first, Kind::Io},
      {"second mismatches", second.begin, none, Kind::HashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = good;
    if (c.flipped) bytes[static_cast<std::size_t>(*c.flipped)] ^= 0x01;
    SecondMemberFirstReader reader(std::move(bytes), first, second, c.bad);
    CancelAt hooks(0);
    const auto result = read_and_verify_container_hooked(reader, hooks);
    if (!c.reported) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(hooks.ticks, (std::vector<std::string>{"1/2 verify", "2/2 verify"}));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, *c.reported);
    if (*c.reported == Kind::Io) {
      EXPECT_EQ(result.error().io().errno_value, EIO);
    }
  }
}

// Serves a container of zero-filled members without holding them, and holds data
// reads made off the calling thread until released. The calling thread's first
// data read waits until the other thread is held, so that however late that
// thread starts, the calling thread is still inside its own member then.
class HeldHelperReader final : public ContainerReader {
 public:
  HeldHelperReader(std::vector<std::uint8_t> head, std::uint64_t total)
      : zeros_(std::move(head), total), caller_(std::this_thread::get_id()) {}
  common::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    return zeros_.read_exact(out);
  }
  common::IoResult<void> read_at(std::uint64_t offset,
                                 std::span<std::uint8_t> out) const override {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != caller_) {
      helper_bytes.fetch_add(out.size());
      helper_waiting_ = true;
      cv_.notify_all();
      // Bounded too: a verifier that stops checking for cancellation on the
      // calling thread fails the test instead of hanging it.
      // Once: after a timeout every read goes ahead.
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; })) released_ = true;
    } else if (!caller_waited_) {
      // Bounded, so that a verifier with no second thread fails the test
      // instead of hanging it.
      caller_waited_ = true;
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return helper_waiting_; });
    }
    lock.unlock();
    return zeros_.read_at(offset, out);
  }
  common::IoResult<void> seek_to(std::uint64_t offset) override { return zeros_.seek_to(offset); }
  common::IoResult<std::uint64_t> seek_end() override { return zeros_.seek_end(); }

  [[nodiscard]] bool helper_waiting() const {
    const std::lock_guard lock(mutex_);
    return helper_waiting_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  mutable std::atomic<std::uint64_t> helper_bytes{0};

 private:
  ZeroTailReader zeros_;
  std::thread::id caller_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool helper_waiting_ = false;
  mutable bool caller_waited_ = false;
  mutable bool released_ = false;
};

// A cancellation seen on the calling thread while the other thread is inside a
// member stops that one too, at its next chunk.
TEST(BackupContainerVerify, CancellationStopsBothThreads) {
  constexpr std::uint64_t kMemberSize = 16 << 20;
  const std::vector<ContainerMember> members = {
      {"attachments/" + std::string(64, '1'), {0}, kMemberSize},
      {"attachments/" + std::string(64, '2'), {0}, kMemberSize}};
  auto head = build_container_head(members);
  const std::uint64_t total = head.size() + 2 * kMemberSize;
  HeldHelperReader reader(std::move(head), total);

  // Cancels once the other thread is held in its first read, and lets that read
  // go a little later, when the cancellation has been passed on.
  class CancelOnceHelperReads final : public VerifyHooks {
   public:
    explicit CancelOnceHelperReads(HeldHelperReader& r) : reader_(r) {}
    std::optional<BackupContainerError> check_cancel() override {
      if (!reader_.helper_waiting()) return std::nullopt;
      releaser_ = std::jthread([&r = reader_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.release();
      });
      return BackupContainerError::of(Kind::Cancelled);
    }
    void tick(std::uint64_t, std::uint64_t, std::string_view) override { ++ticks; }
    int ticks = 0;

   private:
    HeldHelperReader& reader_;
    std::jthread releaser_;
  } hooks(reader);

  const auto result = read_and_verify_container_hooked(reader, hooks);
  ASSERT_FALSE(result) << "verified without a second thread";
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_EQ(hooks.ticks, 0);
  // The held read, then at most the next one; left alone it would read the whole member.
  EXPECT_LE(reader.helper_bytes.load(), 2 * kContainerChunkSize);
}

}  // namespace
}  // namespace kova::format::test
