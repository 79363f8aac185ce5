// Reading a damaged container: every member that can still be located is
// handed on, whatever its digest says, since each item carries its own
// authentication; the container's digests only detect damage. Digests are
// used here to tell where a member lies when a length field is damaged.

#include <algorithm>
#include <limits>
#include <optional>

#include "kova/common/byte_cursor.hpp"
#include "kova/format/backup_container.hpp"
#include "member_path.hpp"

namespace kova::format {
namespace {

constexpr std::size_t kMinEntrySize = kContainerEntryOverhead + 1;
constexpr std::uint64_t kNoFit = std::numeric_limits<std::uint64_t>::max();

// A table entry as found; usable only with a path of some family.
struct FoundEntry {
  MemberRecord record;
  bool path_usable = false;
};

// The bytes of the entry starting at pos when it reads as a whole entry with an
// allowlisted path; 0 otherwise.
std::size_t entry_size_at(std::span<const std::uint8_t> table, std::size_t pos) {
  if (table.size() - pos < kMinEntrySize) return 0;
  const std::size_t length = common::load_u16be(table.data() + pos);
  if (length == 0 || length > kContainerMaxPathLength) return 0;
  if (table.size() - pos - 2 < length + 40) return 0;
  if (!member_path_family(table.subspan(pos + 2, length))) return 0;
  return length + kContainerEntryOverhead;
}

FoundEntry entry_from(std::span<const std::uint8_t> entry, bool path_usable) {
  FoundEntry found;
  // A damaged entry may run far: it is named by no more than a path can hold.
  const auto path = entry.subspan(2, std::min(entry.size() - kContainerEntryOverhead,
                                              kContainerMaxPathLength));
  found.record.path.assign(common::as_text(path));
  found.record.size = common::load_u64be(entry.data() + entry.size() - 40);
  std::ranges::copy(entry.last(32), found.record.sha256.begin());
  found.path_usable = path_usable;
  return found;
}

// Entries in table order. An entry that does not read as one (its length or
// path damaged) runs to the next one that does, or to the table's end; its
// size and digest are its last 40 bytes, which the damage may have spared.
std::vector<FoundEntry> find_entries(std::span<const std::uint8_t> table) {
  std::vector<FoundEntry> entries;
  std::size_t pos = 0;
  while (table.size() - pos >= kMinEntrySize) {
    if (const std::size_t n = entry_size_at(table, pos); n != 0) {
      entries.push_back(entry_from(table.subspan(pos, n), true));
      pos += n;
      continue;
    }
    std::size_t next = pos + kMinEntrySize;
    while (next < table.size() && entry_size_at(table, next) == 0) ++next;
    const auto entry = table.subspan(pos, std::min(next, table.size()) - pos);
    // Only its length field may be damaged: then its path is still one of a family.
    entries.push_back(entry_from(entry, member_path_family(entry.subspan(
                                            2, entry.size() - kContainerEntryOverhead))
                                            .has_value()));
    pos = next;
  }
  return entries;
}

// How many bytes of the head an intact run of entries fills from the start.
std::size_t intact_run(std::span<const std::uint8_t> head) {
  std::size_t pos = 0;
  while (const std::size_t n = entry_size_at(head, pos)) pos += n;
  return pos;
}

class Salvage {
 public:
  Salvage(ContainerReader& reader, VerifyHooks& hooks) : reader_(reader), hooks_(hooks) {}

  ContainerResult<SalvagedContainer> run() {
    const auto file_size = reader_.seek_end();
    if (!file_size) return fail_io(file_size.error());
    if (*file_size < kContainerHeaderSize)
      return std::unexpected(BackupContainerError::of(ContainerErrorKind::TooShort));
    file_size_ = *file_size;
    std::array<std::uint8_t, kContainerHeaderSize> header{};
    if (auto r = reader_.read_at(0, header); !r) return fail_io(r.error());

    auto table = read_table(header);
    if (!table) return std::unexpected(table.error());
    data_start_ = kContainerHeaderSize + table->size();
    const std::vector<FoundEntry> entries = find_entries(*table);
    table->clear();
    return locate(entries);
  }

 private:
  static std::unexpected<BackupContainerError> fail_io(const common::IoError& e) {
    return std::unexpected(BackupContainerError::from(e));
  }

  // The table as the header bounds it; when the header's lengths disagree with
  // the file, the one that agrees with where the entries end.
  ContainerResult<std::vector<std::uint8_t>> read_table(std::span<const std::uint8_t> header) {
    const std::uint64_t room = file_size_ - kContainerHeaderSize;
    const std::uint64_t table_length = common::load_u32be(header.data() + 18);
    const std::uint64_t data_length = common::load_u64be(header.data() + 10);
    const bool fits = table_length <= std::min<std::uint64_t>(room, kContainerMaxTableLength);
    if (fits && data_length == room - table_length) return read_head(table_length);

    auto head = read_head(std::min<std::uint64_t>(room, kContainerMaxTableLength));
    if (!head) return head;
    const std::uint64_t run = intact_run(*head);
    std::uint64_t length = run;
    if (data_length <= room && room - data_length <= head->size() &&
        (room - data_length == run || !fits))
      length = room - data_length;
    else if (fits)
      length = table_length;
    head->resize(static_cast<std::size_t>(length));
    return head;
  }

  ContainerResult<std::vector<std::uint8_t>> read_head(std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (auto r = reader_.read_at(kContainerHeaderSize, bytes); !r) return fail_io(r.error());
    return bytes;
  }

  // Where each entry's member lies. With sizes that fill the data area exactly,
  // one after the other. Otherwise a damaged size moves every member after it:
  // those before it are found from the front, those after it from the end, and
  // the damaged one fills the gap between; a member's digest tells which.
  ContainerResult<SalvagedContainer> locate(const std::vector<FoundEntry>& entries) {
    const std::size_t n = entries.size();
    // Where member i starts counted from the front, and ends counted from the end.
    std::vector<std::uint64_t> start(n, kNoFit), end(n, kNoFit);
    std::uint64_t at = data_start_;
    for (std::size_t i = 0; i < n; ++i) {
      start[i] = at;
      if (entries[i].record.size > file_size_ - at) break;
      at += entries[i].record.size;
    }
    const bool consistent = n == 0 ? at == file_size_
                                   : start[n - 1] != kNoFit && at == file_size_ &&
                                         entries[n - 1].record.size <= file_size_ - start[n - 1];
    at = file_size_;
    for (std::size_t i = n; i-- > 0;) {
      end[i] = at;
      if (entries[i].record.size > at - data_start_) break;
      at -= entries[i].record.size;
    }

    std::vector<std::optional<LocatedMember>> located(n);
    // One past the last member of some bytes found from the front; the first
    // found from the end. A member of none matches wherever it is read, so it
    // tells nothing of where the sizes stop being right.
    std::size_t front_before = 0, back_from = n;
    for (std::size_t i = 0; i < n; ++i) {
      tick(i, n);
      if (!entries[i].path_usable) continue;
      const MemberRecord& record = entries[i].record;
      const std::uint64_t size = record.size;
      const auto front = fits(start[i], size) ? start[i] : kNoFit;
      const auto back = end[i] != kNoFit && size <= end[i] - data_start_ ? end[i] - size : kNoFit;
      auto at_front = matches(record, front, size);
      if (!at_front) return std::unexpected(at_front.error());
      if (consistent || *at_front) {
        located[i] = LocatedMember{record, front, *at_front};
        if (size > 0) front_before = i + 1;
        continue;
      }
      auto at_back = matches(record, back, size);
      if (!at_back) return std::unexpected(at_back.error());
      if (*at_back) {
        located[i] = LocatedMember{record, back, true};
        if (size > 0) back_from = std::min(back_from, i);
      }
    }
    const auto gap = fill_gap(entries, start, end, front_before, back_from, located);
    if (!gap) return std::unexpected(gap.error());
    // The member in the gap starts where the sizes before it say and ends
    // where those after it say: both sides of it are right.
    if (*gap) {
      front_before = **gap;
      back_from = **gap;
    }
    // A member whose digest matched nowhere lies where its neighbours say: up
    // to the one after the last found from the front (the first member starts
    // the data), the sizes before it are right, and after one found from the
    // end, those after it. The file's end alone vouches for nothing: a cut
    // file moves it. Its own authentication decides what it holds.
    for (std::size_t i = 0; i < n; ++i) {
      if (located[i] || !entries[i].path_usable) continue;
      const MemberRecord& record = entries[i].record;
      if (i <= front_before && fits(start[i], record.size))
        located[i] = LocatedMember{record, start[i], false};
      else if (i > back_from && end[i] != kNoFit && record.size <= end[i] - data_start_)
        located[i] = LocatedMember{record, end[i] - record.size, false};
    }
    return listed(entries, std::move(located));
  }

  // A member whose own size is damaged fills the gap between where it starts
  // counted from the front and where it ends counted from the end. That holds
  // for one member at most (for two, every size would be right), one lying
  // between the members found from the front and those found from the end,
  // so only those are tried, and within a budget of eight times the data
  // area: each member tried before it costs at most its size plus the gap's
  // excess, which leaves room for the damaged one behind several damaged
  // neighbours, where a table of many members that match nothing would
  // otherwise hash the data area once each.
  // Returns the index of the member found there, if any.
  ContainerResult<std::optional<std::size_t>> fill_gap(
      const std::vector<FoundEntry>& entries, std::span<const std::uint64_t> start,
      std::span<const std::uint64_t> end, std::size_t from, std::size_t to,
      std::vector<std::optional<LocatedMember>>& located) {
    std::uint64_t budget = 8 * (file_size_ - data_start_);
    for (std::size_t i = from; i < to; ++i) {
      if (located[i] || !entries[i].path_usable) continue;
      if (start[i] == kNoFit || end[i] == kNoFit || start[i] > end[i]) continue;
      MemberRecord gap = entries[i].record;
      gap.size = end[i] - start[i];
      if (gap.size > budget) continue;
      budget -= gap.size;
      auto in_gap = matches(gap, start[i], gap.size);
      if (!in_gap) return std::unexpected(in_gap.error());
      if (*in_gap) {
        located[i] = LocatedMember{std::move(gap), start[i], true};
        return i;
      }
    }
    return std::nullopt;
  }

  // The members located, and every entry that is not or does not match its digest.
  static SalvagedContainer listed(const std::vector<FoundEntry>& entries,
                                  std::vector<std::optional<LocatedMember>> located) {
    SalvagedContainer out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!located[i]) {
        out.damage.push_back({ContainerDamage::Kind::Unlocatable, entries[i].record.path});
        continue;
      }
      if (!located[i]->intact)
        out.damage.push_back({ContainerDamage::Kind::Mismatched, entries[i].record.path});
      out.members.push_back(std::move(*located[i]));
    }
    keep_one_per_path(out);
    return out;
  }

  [[nodiscard]] bool fits(std::uint64_t offset, std::uint64_t size) const {
    return offset != kNoFit && size <= file_size_ - offset;
  }

  // A path met twice (a damaged byte can turn one path into another) is read
  // from the member whose digest matched, else from the first; the other is listed.
  static void keep_one_per_path(SalvagedContainer& out) {
    std::ranges::stable_sort(out.members, {}, [](const LocatedMember& m) -> const std::string& {
      return m.record.path;
    });
    std::vector<LocatedMember> kept;
    kept.reserve(out.members.size());
    for (auto& member : out.members) {
      if (!kept.empty() && kept.back().record.path == member.record.path) {
        if (member.intact && !kept.back().intact) std::swap(kept.back(), member);
        out.damage.push_back({ContainerDamage::Kind::Unlocatable, member.record.path});
        continue;
      }
      kept.push_back(std::move(member));
    }
    out.members = std::move(kept);
  }

  // Whether the size bytes at offset hash to the record's digest. A read that
  // fails counts as no match: the member is then read like any damaged one.
  ContainerResult<bool> matches(const MemberRecord& record, std::uint64_t offset,
                                std::uint64_t size) {
    if (!fits(offset, size)) return false;
    MemberRecord sized = record;
    sized.size = size;
    buffer_.resize(kContainerChunkSize);
    const auto digest = stream_member_hash(reader_, offset, sized, buffer_, hooks_);
    if (!digest) {
      if (digest.error().kind == ContainerErrorKind::Io) return false;
      return std::unexpected(digest.error());
    }
    return *digest == record.sha256;
  }

  void tick(std::size_t i, std::size_t n) { hooks_.tick(i + 1, n, "verify"); }

  ContainerReader& reader_;
  VerifyHooks& hooks_;
  std::uint64_t file_size_ = 0;
  std::uint64_t data_start_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

ContainerResult<SalvagedContainer> salvage_container(ContainerReader& reader, VerifyHooks& hooks) {
  return Salvage(reader, hooks).run();
}

}  // namespace kova::format
