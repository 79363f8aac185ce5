// A damaged container salvaged: every member a damaged field spares is found
// where it lies, and only members that cannot be located or do not match
// their digest are listed.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "container_test_support.hpp"
#include "export_fixture.hpp"
#include "kova/common/fs.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/publication.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"

namespace kova::format::test {
namespace {

using Kind = ContainerDamage::Kind;

// Where each sorted member's table entry and data start in a built container.
struct Layout {
  std::vector<ContainerMember> sorted;
  std::vector<std::size_t> entry, data;
};

Layout layout_of(std::vector<ContainerMember> members) {
  Layout l;
  std::ranges::sort(members, {}, &ContainerMember::path);
  l.sorted = std::move(members);
  std::size_t entry = testing::kTableOffset, table = 0;
  for (const auto& m : l.sorted) table += m.path.size() + kContainerEntryOverhead;
  std::size_t data = testing::kTableOffset + table;
  for (const auto& m : l.sorted) {
    l.entry.push_back(entry);
    l.data.push_back(data);
    entry += m.path.size() + kContainerEntryOverhead;
    data += static_cast<std::size_t>(m.size());
  }
  return l;
}

std::size_t index_of(const Layout& l, const std::string& path) {
  for (std::size_t i = 0; i < l.sorted.size(); ++i)
    if (l.sorted[i].path == path) return i;
  throw std::logic_error("no such member");
}

TEST(ContainerSalvage, LocatesEveryMemberADamagedFieldSpares) {
  const Layout l = layout_of(sample_members());
  const std::size_t a = index_of(l, kNoteA);
  const std::size_t a_path = l.entry[a] + 2, a_size = a_path + kNoteA.size();
  struct Case {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::vector<std::pair<Kind, std::string>> listed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, {}},
      {"a byte of a member's data", [&](auto& c) { c[l.data[a] + 3] ^= 1; },
       {{Kind::Mismatched, kNoteA}}},
      {"a byte of its digest", [&](auto& c) { c[a_size + 8 + 5] ^= 1; }, {{Kind::Mismatched, kNoteA}}},
      {"the low byte of its size", [&](auto& c) { c[a_size + 7] ^= 1; }, {}},
      {"the high byte of its size", [&](auto& c) { c[a_size] ^= 0x80; }, {}},
      {"its path length", [&](auto& c) { c[l.entry[a] + 1] ^= 1; }, {}},
      {"the high byte of its path length", [&](auto& c) { c[l.entry[a]] ^= 4; }, {}},
      {"its path, out of every family", [&](auto& c) { c[a_path] = 'N'; },
       {{Kind::Unlocatable, "N" + kNoteA.substr(1)}}},
      {"the member count", [](auto& c) { c[testing::kMemberCountOffset + 3] ^= 1; }, {}},
      {"the table length", [](auto& c) { c[testing::kTableLengthOffset + 3] ^= 1; }, {}},
      {"the data length", [](auto& c) { c[testing::kDataLengthOffset + 7] ^= 1; }, {}},
      {"the data length's high byte", [](auto& c) { c[testing::kDataLengthOffset] ^= 1; }, {}},
      {"the magic and version", [](auto& c) { c[0] ^= 1, c[4] ^= 1, c[5] ^= 1; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = build_container(l.sorted);
    c.damage(bytes);
    MemoryContainerReader reader(bytes);
    NoopVerifyHooks hooks;
    const auto salvaged = salvage_container(reader, hooks);
    ASSERT_TRUE(salvaged) << salvaged.error().text();

    std::vector<std::pair<Kind, std::string>> listed;
    for (const auto& d : salvaged->damage) listed.emplace_back(d.kind, d.path);
    EXPECT_EQ(listed, c.listed);
    // Every member that is not listed unlocatable is found at its own bytes.
    for (std::size_t i = 0; i < l.sorted.size(); ++i) {
      const auto& want = l.sorted[i];
      const auto found = std::ranges::find(salvaged->members, want.path,
                                           [](const LocatedMember& m) { return m.record.path; });
      const auto listed_as = [&](Kind kind) {
        return i == a && !c.listed.empty() && c.listed[0].first == kind;
      };
      if (listed_as(Kind::Unlocatable)) {
        EXPECT_EQ(found, salvaged->members.end());
        continue;
      }
      if (found == salvaged->members.end()) {
        ADD_FAILURE() << "not found: " << want.path;
        continue;
      }
      EXPECT_EQ(found->offset, l.data[i]) << want.path;
      EXPECT_EQ(found->record.size, want.size()) << want.path;
      EXPECT_EQ(found->intact, !listed_as(Kind::Mismatched)) << want.path;
    }
    EXPECT_TRUE(std::ranges::is_sorted(salvaged->members, {},
                                       [](const LocatedMember& m) { return m.record.path; }));
  }
}

// Every single-byte change anywhere, and every cut: salvage never fails on
// damage, never hands out bytes outside the file, and keeps one member per path.
TEST(ContainerSalvage, AnyChangeOrCutIsSalvagedWithinTheFile) {
  auto members = sample_members();
  members.back().data.resize(300);  // a small container, so every byte can be tried
  const auto clean = build_container(members);
  const auto check = [](std::span<const std::uint8_t> bytes) {
    MemoryContainerReader reader(bytes);
    NoopVerifyHooks hooks;
    const auto salvaged = salvage_container(reader, hooks);
    if (bytes.size() < kContainerHeaderSize) {
      ASSERT_FALSE(salvaged);
      return;
    }
    ASSERT_TRUE(salvaged) << salvaged.error().text();
    for (std::size_t i = 0; i < salvaged->members.size(); ++i) {
      const auto& m = salvaged->members[i];
      EXPECT_LE(m.offset, bytes.size());
      EXPECT_LE(m.record.size, bytes.size() - m.offset);
      if (i > 0) {
        EXPECT_LT(salvaged->members[i - 1].record.path, m.record.path);
      }
    }
  };
  for (std::size_t at = 0; at < clean.size(); ++at) {
    SCOPED_TRACE(at);
    auto bytes = clean;
    bytes[at] ^= 0x41;
    check(bytes);
    check(std::span(clean).first(at));
  }
}

// A member's size made smaller, alone or beside a member whose bytes are
// damaged: the empty member after it then matches where its moved start says,
// and a damaged neighbour lies between the members found from the front and
// those found from the end as it does. The member is still found in the gap,
// and the damaged neighbour where the gap's edges put it, for its own
// authentication to judge.
TEST(ContainerSalvage, AMemberWhoseSizeShrankIsFoundInTheGap) {
  const Layout l = layout_of(sample_members());
  const std::size_t a = index_of(l, kNoteA);
  const std::size_t a_size = l.entry[a] + 2 + kNoteA.size();
  using Neighbour = std::optional<std::size_t>;
  for (const Neighbour neighbour : {Neighbour{}, Neighbour{a - 1}, Neighbour{a + 1}}) {
    SCOPED_TRACE(neighbour ? l.sorted[*neighbour].path : "alone");
    auto bytes = build_container(l.sorted);
    bytes[a_size + 7] ^= 2;
    if (neighbour) bytes[l.data[*neighbour]] ^= 1;
    MemoryContainerReader reader(bytes);
    NoopVerifyHooks hooks;
    const auto salvaged = salvage_container(reader, hooks);
    ASSERT_TRUE(salvaged) << salvaged.error().text();
    const auto found = std::ranges::find(salvaged->members, kNoteA,
                                         [](const LocatedMember& m) { return m.record.path; });
    ASSERT_NE(found, salvaged->members.end());
    EXPECT_EQ(found->offset, l.data[a]);
    EXPECT_EQ(found->record.size, l.sorted[a].size());
    EXPECT_TRUE(found->intact);
    std::vector<std::pair<Kind, std::string>> listed;
    for (const auto& d : salvaged->damage) listed.emplace_back(d.kind, d.path);
    std::vector<std::pair<Kind, std::string>> want;
    if (neighbour) want.emplace_back(Kind::Mismatched, l.sorted[*neighbour].path);
    EXPECT_EQ(listed, want);
    if (!neighbour) continue;
    const auto damaged = std::ranges::find(salvaged->members, l.sorted[*neighbour].path,
                                           [](const LocatedMember& m) { return m.record.path; });
    ASSERT_NE(damaged, salvaged->members.end());
    EXPECT_EQ(damaged->offset, l.data[*neighbour]);
    EXPECT_FALSE(damaged->intact);
  }
}

// A file cut short, or a last member whose size grew and whose bytes are
// damaged: no member is read from bytes other than its own, although the
// last one no longer ends the file.
TEST(ContainerSalvage, NoMemberIsReadFromAnotherOnesBytes) {
  const Layout l = layout_of({{"vault.meta", bytes_of("meta bytes meta bytes"), 1},
                              {kNoteA, bytes_of("first note first note"), 1},
                              {kNoteB, bytes_of("second note second note"), 1}});
  const auto clean = build_container(l.sorted);
  const std::size_t last = l.sorted.size() - 1;
  const std::size_t last_size = l.entry[last] + 2 + l.sorted[last].path.size() + 7;
  const std::vector<std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>>> cases = {
      {"cut by 3", [](auto& c) { c.resize(c.size() - 3); }},
      {"cut by 30", [](auto& c) { c.resize(c.size() - 30); }},
      {"last grew, damaged", [&](auto& c) { c[last_size] += 8, c[l.data[last] + 2] ^= 1; }},
  };
  for (const auto& [label, damage] : cases) {
    SCOPED_TRACE(label);
    auto bytes = clean;
    damage(bytes);
    MemoryContainerReader reader(bytes);
    NoopVerifyHooks hooks;
    const auto salvaged = salvage_container(reader, hooks);
    ASSERT_TRUE(salvaged) << salvaged.error().text();
    for (const auto& m : salvaged->members)
      EXPECT_EQ(m.offset, l.data[index_of(l, m.record.path)]) << m.record.path;
  }
}

// A large member whose size lost a byte, after two small members whose bytes
// are damaged: their gaps are tried first and the large one still fits in
// what is left to hash.
TEST(ContainerSalvage, ALargeMemberWhoseSizeShrankIsFoundPastDamagedNeighbours) {
  std::vector<std::uint8_t> big(100'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string n1 = "notes/00000000-0000-4000-8000-000000000001.kov";
  const std::string n2 = "notes/00000000-0000-4000-8000-000000000002.kov";
  const std::string nb = "notes/ffffffff-0000-4000-8000-000000000003.kov";
  const std::vector<ContainerMember> members = {
      {n1, std::vector<std::uint8_t>(1000, 'x'), 1},
      {n2, std::vector<std::uint8_t>(1000, 'y'), 1},
      {nb, big, 1},
      {"vault.meta", bytes_of("meta bytes"), 1},
  };
  auto bytes = build_container(members);
  std::size_t table = 0;
  for (const auto& m : members) table += m.path.size() + kContainerEntryOverhead;
  const std::size_t data = testing::kTableOffset + table;
  const std::size_t big_entry = testing::kTableOffset + 2 * (n1.size() + kContainerEntryOverhead);
  bytes[big_entry + 2 + nb.size() + 5] = 0;  // size 0x0186a0 becomes 0x0086a0
  bytes[data + 10] ^= 1;
  bytes[data + 1010] ^= 1;
  MemoryContainerReader reader(bytes);
  NoopVerifyHooks hooks;
  const auto salvaged = salvage_container(reader, hooks);
  ASSERT_TRUE(salvaged) << salvaged.error().text();
  const auto found = std::ranges::find(salvaged->members, nb,
                                       [](const LocatedMember& m) { return m.record.path; });
  ASSERT_NE(found, salvaged->members.end());
  EXPECT_TRUE(found->intact);
  EXPECT_EQ(found->record.size, big.size());
}

// Reads from memory, counting the bytes asked for, and refuses every read once
// they pass a limit, so a run that would read far more ends quickly.
class CountingReader final : public ContainerReader {
 public:
  CountingReader(std::span<const std::uint8_t> bytes, std::uint64_t limit)
      : inner_(bytes), limit_(limit) {}
  common::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    if (!count(out.size())) return std::unexpected(common::IoError::unexpected_eof());
    return inner_.read_exact(out);
  }
  common::IoResult<void> read_at(std::uint64_t offset,
                                 std::span<std::uint8_t> out) const override {
    if (!count(out.size())) return std::unexpected(common::IoError::unexpected_eof());
    return inner_.read_at(offset, out);
  }
  common::IoResult<void> seek_to(std::uint64_t offset) override { return inner_.seek_to(offset); }
  common::IoResult<std::uint64_t> seek_end() override { return inner_.seek_end(); }
  [[nodiscard]] std::uint64_t asked() const { return asked_; }

 private:
  bool count(std::size_t n) const {
    asked_ += n;
    return asked_ <= limit_;
  }
  MemoryContainerReader inner_;
  std::uint64_t limit_;
  mutable std::uint64_t asked_ = 0;
};

// Thousands of empty entries whose digests match nothing, beside megabytes of
// data no entry accounts for: each is listed (the first where the data starts,
// where the first member must lie; the others as not located), and the data
// is not hashed again for every entry.
TEST(ContainerSalvage, EntriesThatMatchNothingReadTheFileAFewTimesAtMost) {
  constexpr std::size_t kEntries = 3000;
  const std::vector<ContainerMember> members(kEntries, ContainerMember{"vault.meta", {}, 1});
  auto bytes = build_container(members, {.sort = false, .data_padding = std::size_t{4} << 20});
  const std::size_t entry_size = std::string_view("vault.meta").size() + kContainerEntryOverhead;
  // The last byte of each digest changed.
  for (std::size_t i = 0; i < kEntries; ++i)
    bytes[testing::kTableOffset + (i + 1) * entry_size - 1] ^= 1;

  CountingReader reader(bytes, 10 * bytes.size());
  NoopVerifyHooks hooks;
  const auto salvaged = salvage_container(reader, hooks);
  ASSERT_TRUE(salvaged) << salvaged.error().text();
  EXPECT_LE(reader.asked(), 10 * bytes.size());
  ASSERT_EQ(salvaged->members.size(), 1u);
  EXPECT_EQ(salvaged->members[0].offset, bytes.size() - (std::size_t{4} << 20));
  std::size_t unlocatable = 0;
  for (const auto& d : salvaged->damage) {
    EXPECT_EQ(d.path, "vault.meta");
    unlocatable += d.kind == Kind::Unlocatable;
  }
  EXPECT_EQ(unlocatable, kEntries - 1);
}

TEST(ContainerSalvage, OnlyDamageIsToldApartFromOtherRefusals) {
  using K = ContainerErrorKind;
  for (const K kind : {K::HashMismatch, K::Inconsistent, K::Order, K::InvalidPath, K::FamilyCap})
    EXPECT_TRUE(BackupContainerError::of(kind).is_damage());
  for (const K kind : {K::Io, K::Cancelled, K::Magic, K::Version, K::TooShort})
    EXPECT_FALSE(BackupContainerError::of(kind).is_damage());
}

std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto bytes = common::read_file(e.path());
    files[std::filesystem::relative(e.path(), dir).string()] =
        bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
  }
  return files;
}

struct SalvagedExport {
  std::map<std::string, std::string> files;
  std::uint32_t failed = 0;
  std::vector<std::string> beside;  // what is left beside the destination
};

// Salvages the container bytes and exports them whole, as the tool does.
SalvagedExport export_salvaged(std::span<const std::uint8_t> bytes,
                               const protocol::UnlockedVault& keys) {
  ScratchDir scratch;
  const auto file = scratch.path() / "v.kova-backup";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  NoopVerifyHooks verify;
  const auto source = VaultSource::open_container(file, verify, ContainerCheck::Salvage);
  EXPECT_TRUE(source) << source.error().text();
  if (!source) return {};
  StageParams params;
  params.source = &*source;
  params.dest = scratch.path() / "out";
  QuietHooks hooks;
  SalvagedExport out;
  auto staged = stage_export_tree(std::move(params), keys, hooks);
  EXPECT_TRUE(staged) << export_error_message(staged.error());
  if (staged) {
    const auto summary = finalize_export(std::move(*staged), *source, keys, hooks);
    EXPECT_TRUE(summary) << export_error_message(summary.error());
    if (summary) out.failed = summary->counters.failed;
  }
  if (std::filesystem::exists(scratch.path() / "out")) out.files = files_in(scratch.path() / "out");
  for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
    if (e.path().filename() != "v.kova-backup") out.beside.push_back(e.path().filename());
  return out;
}

// One byte changed at a stride across a small container of real notes:
// every note whose own path and bytes are untouched comes out as from the
// clean container, whatever else the change hit, and nothing but the export
// is left.
TEST(ContainerSalvage, EveryNoteWhoseOwnBytesAreIntactIsExported) {
  testing::VaultBuilder vault;
  std::map<std::string, std::string> title_of;  // member path -> exported file
  for (int i = 0; i < 6; ++i) {
    const auto id = vault.add_note("---\ntitle: Note " + std::to_string(i) + "\n---\nbody " +
                                   std::to_string(i) + "\n");
    title_of["notes/" + common::format_uuid(id) + ".kov"] = "Note " + std::to_string(i) + ".md";
  }
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path());
  std::vector<ContainerMember> members;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    auto bytes = common::read_file(e.path());
    ASSERT_TRUE(bytes);
    members.push_back({std::filesystem::relative(e.path(), tmp.path()).string(), std::move(*bytes)});
  }
  const Layout l = layout_of(members);
  const auto clean = build_container(l.sorted);
  const auto reference = export_salvaged(clean, keys);
  ASSERT_EQ(reference.failed, 0u);
  for (const auto& [path, name] : title_of) ASSERT_TRUE(reference.files.contains(name)) << name;

  for (std::size_t at = 0; at < clean.size(); at += 11) {
    SCOPED_TRACE("byte " + std::to_string(at));
    const std::size_t meta = index_of(l, "vault.meta");
    // Without its vault.meta a vault does not unlock: that stays the unlock failure.
    if (at >= l.entry[meta] + 2 && at < l.entry[meta] + 2 + std::string_view("vault.meta").size())
      continue;
    auto bytes = clean;
    bytes[at] ^= 0x01;
    const auto got = export_salvaged(bytes, keys);
    EXPECT_EQ(got.beside, std::vector<std::string>{"out"});
    for (std::size_t i = 0; i < l.sorted.size(); ++i) {
      const auto note = title_of.find(l.sorted[i].path);
      if (note == title_of.end()) continue;
      const std::size_t path_at = l.entry[i] + 2, data_at = l.data[i];
      const bool own_path = at >= path_at && at < path_at + note->first.size();
      const bool own_data = at >= data_at && at < data_at + l.sorted[i].size();
      if (own_data) {
        EXPECT_GE(got.failed, 1u) << "a damaged note must be listed";
      }
      if (own_path || own_data) continue;
      const auto file = got.files.find(note->second);
      ASSERT_NE(file, got.files.end()) << note->second;
      EXPECT_EQ(file->second, reference.files.at(note->second)) << note->second;
    }
  }
}

}  // namespace
}  // namespace kova::format::test
