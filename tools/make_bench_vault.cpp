// Writes a large vault for export benchmarks: a fixed function of its options.
// Notes, snapshots and attachment blobs are sealed and written one at a time,
// so the generator never holds more than one attachment in memory.
// Its options are in kUsage below.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/protocol/primitives.hpp"
#include "kova/testing/container_builder.hpp"
#include "kova/testing/vault_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kova::testing::Bytes;
using kova::testing::bytes_of;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// Holds the parsed command line. Defaults match kUsage, and parse_options checks how flags combine
// only after all of them are read.
struct Options {
  fs::path out;
  std::uint64_t seed = 1;
  std::uint64_t notes = 1000;
  std::uint64_t note_min = 200, note_max = 4000;
  std::uint64_t folders = 20;
  std::uint64_t titles = 0;
  std::uint64_t trashed_percent = 2;
  std::uint64_t snapshots = 0;
  std::uint64_t attachments = 0;
  std::optional<std::uint64_t> attachment_total;
  std::uint64_t attachment_max = 64 * kMiB - 64 * kKiB;  // under the blob format's cap
  std::uint64_t large = 0;
  std::uint64_t undecodable = 0;
  std::uint64_t crdt_percent = 0;
  std::optional<fs::path> crdt_pool;
  kova::protocol::KdfParams kdf{8192, 1, 1, 0x13};
  std::string password = "bench";
  std::optional<fs::path> backup;
};

// Generator state separate from the sealing randomness, so content does not
// depend on how many random bytes sealing drew.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL) {}
  // One 64-bit xorshift step (shifts 13, 7, 17); a given seed always yields the same sequence.
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  // below(n) returns a value in [0, n), and returns 0 without a draw when n is 0. between(lo, hi)
  // includes both ends, so between(1, 86400) can return 86400; callers keep hi >= lo.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  // Whole 8-byte words are copied in host byte order. Each trailing byte takes the low byte of its
  // own draw, so a 13-byte fill makes 1 + 5 = 6 draws.
  void fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(next());
  }

 private:
  std::uint64_t x_;
};

// Every input error ends the process with status 1 after printing one line on stderr.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kova_make_bench_vault: %s\n", message.c_str());
  std::exit(1);
}

// Accepts decimal digits with one optional K, M or G suffix: "64K" gives 65536 and "3m" gives
// 3145728. Empty text, a bare suffix, or anything strtoull leaves unconsumed dies.
std::uint64_t parse_size(std::string_view text) {
  if (text.empty()) die("empty number");
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K': case 'k': unit = kKiB; break;
    case 'M': case 'm': unit = kMiB; break;
    case 'G': case 'g': unit = 1024 * kMiB; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  const std::string s(text);
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0') die("not a number: " + s);
  return v * unit;
}

// Splits on ':' into exactly count numbers. Missing fields come out empty and die in parse_size,
// and fields past count are ignored, so "200:4000:9" with count 2 gives {200, 4000}.
std::vector<std::uint64_t> parse_list(std::string_view text, std::size_t count) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t colon = text.find(':');
    out.push_back(parse_size(text.substr(0, colon)));
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  constexpr const char* kUsage =
    "usage: kova_make_bench_vault <vault-dir> [options]\n"
    "    --seed N                 random seed (1)\n"
    "    --notes N                notes (1000)\n"
    "    --note-bytes MIN:MAX     body size range of a note in bytes (200:4000)\n"
    "    --folders N              folder paths to spread notes over; 0 puts all at the root (20)\n"
    "    --titles N               distinct titles to draw from; 0 gives every note its own (0)\n"
    "    --trashed PERCENT        share of trashed notes (2)\n"
    "    --snapshots N            snapshot files, spread over the notes (0)\n"
    "    --attachments N          attachment blobs, each embedded by at least one note (0)\n"
    "    --attachment-total BYTES total plaintext size of the attachments (N * 64 KiB)\n"
    "    --attachment-max BYTES   largest attachment (64 MiB - 64 KiB)\n"
    "    --large N                N of the attachments are exactly the largest size (0)\n"
    "    --undecodable N          notes and snapshots (half each) whose blob is damaged (0)\n"
    "    --crdt PERCENT           share of notes that are \"NC05\" documents from --crdt-pool (0)\n"
    "    --crdt-pool DIR          documents written by bench/note_pool.mjs: a note's document\n"
    "                             is drawn from the pool, its snapshots get the pool's earlier\n"
    "                             state of that document\n"
    "    --kdf KIB:T:P            Argon2id memory, iterations, lanes (8192:1:1)\n"
    "    --password TEXT          master password (\"bench\")\n"
    "    --backup FILE            also write the vault as a .kova-backup container\n"
    "Sizes accept a K, M or G suffix (powers of 1024).";
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::puts(kUsage);
    std::exit(0);
  }
  // A first argument that looks like an option is no vault directory: "--help"
  // must not become a folder named --help.
  if (argc < 2 || argv[1][0] == '-') die(kUsage);
  Options o;
  o.out = argv[1];
  // Reads flags as flag/value pairs starting at argv[2]; a repeated flag overwrites the earlier
  // value.
  for (int i = 2; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value for " + std::string(flag));
    const std::string_view value = argv[i + 1];
    if (flag == "--seed") o.seed = parse_size(value);
    else if (flag == "--notes") o.notes = parse_size(value);
    else if (flag == "--note-bytes") {
      const auto v = parse_list(value, 2);
      o.note_min = v[0];
      // A MAX below MIN is raised to MIN, so 500:100 becomes 500:500 and rng.between never sees hi
      // < lo.
      o.note_max = std::max(v[0], v[1]);
    } else if (flag == "--folders") o.folders = parse_size(value);
    else if (flag == "--titles") o.titles = parse_size(value);
    else if (flag == "--trashed") o.trashed_percent = parse_size(value);
    else if (flag == "--snapshots") o.snapshots = parse_size(value);
    else if (flag == "--attachments") o.attachments = parse_size(value);
    else if (flag == "--attachment-total") o.attachment_total = parse_size(value);
    else if (flag == "--attachment-max") o.attachment_max = parse_size(value);
    else if (flag == "--large") o.large = parse_size(value);
    else if (flag == "--undecodable") o.undecodable = parse_size(value);
    else if (flag == "--crdt") o.crdt_percent = parse_size(value);
    else if (flag == "--crdt-pool") o.crdt_pool = fs::path(value);
    else if (flag == "--kdf") {
      const auto v = parse_list(value, 3);
      // Only memory, iterations and lanes come from the flag; the fourth field keeps the default's
      // value.
      o.kdf = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
               static_cast<std::uint8_t>(v[2]), 0x13};
    } else if (flag == "--password") o.password = value;
    else if (flag == "--backup") o.backup = fs::path(value);
    else die("unknown option " + std::string(flag));
  }
  // These checks run after every flag is read, so the order of flags on the command line does not
  // matter.
  if (o.notes == 0 && (o.snapshots > 0 || o.attachments > 0)) die("snapshots and attachments need notes");
  // attachment_max must be positive and no larger than the same cap as its default.
  if (o.attachment_max == 0 || o.attachment_max > 64 * kMiB - 64 * kKiB) die("bad --attachment-max");
  if (o.large > o.attachments) die("--large exceeds --attachments");
  if (o.crdt_percent > 100) die("--crdt is a percentage");
  if (o.crdt_percent > 0 && !o.crdt_pool) die("--crdt needs --crdt-pool");
  return o;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Creates or truncates the file with mode 0644. A failed open, a short write or a failed close
  // each die with the path.
  kova::common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !kova::common::write_all(fd.get(), bytes) || !fd.close())
    die("cannot write " + path.string());
}

// count sizes summing to total, none over max, with a long tail: weights
// log-uniform over a factor of e^8 (about 3000), capped sizes handing their
// excess to the others.
std::vector<std::uint64_t> small_sizes(Rng& rng, std::uint64_t count, std::uint64_t total,
                                       std::uint64_t max) {
  // With no attachments, only a zero total is accepted.
  if (count == 0) {
    if (total > 0) die("--attachment-total needs more attachments");
    return {};
  }
  // When total is at most count * max, the loop below can always place every byte.
  if (total > count * max) die("--attachment-total exceeds count * --attachment-max");
  std::vector<double> weight(count);
  for (auto& w : weight) w = std::exp(static_cast<double>(rng.below(1 << 20)) / (1 << 20) * 8.0);
  std::vector<std::uint64_t> size(count, 0);
  std::uint64_t left = total;
  std::vector<std::size_t> open(count);
  for (std::size_t i = 0; i < count; ++i) open[i] = i;
  // Each round splits what is left among uncapped attachments by weight. A share is floored and
  // clipped to the room left under max, and attachments that reach max leave the open list.
  // Example: count 2, equal weights, total 7, max 4. Round one gives 3 and 3 with 1 left. Round
  // two floors both shares to 0, so the fallback gives that byte to the first: 4 and 3.
  while (left > 0 && !open.empty()) {
    double sum = 0;
    for (auto i : open) sum += weight[i];
    std::vector<std::size_t> still_open;
    std::uint64_t given = 0;
    for (auto i : open) {
      const auto share = static_cast<std::uint64_t>(static_cast<double>(left) * weight[i] / sum);
      const std::uint64_t add = std::min(share, max - size[i]);
      size[i] += add;
      given += add;
      if (size[i] < max) still_open.push_back(i);
    }
    // Shares are floored, so given never exceeds left.
    left -= given;
    open = std::move(still_open);
    if (given == 0) {  // rounding: hand out the last bytes one attachment at a time
      for (auto i : open) {
        const std::uint64_t add = std::min(left, max - size[i]);
        size[i] += add;
        left -= add;
        if (left == 0) break;
      }
    }
  }
  return size;
}

// large sizes of exactly max at random places among the long-tailed others.
std::vector<std::uint64_t> attachment_sizes(Rng& rng, std::uint64_t count, std::uint64_t total,
                                            std::uint64_t max, std::uint64_t large) {
  // The large ones take large * max out of the total first. The rest is split over the count -
  // large others, which parse_options keeps from going negative.
  if (total < large * max) die("--attachment-total is below --large * --attachment-max");
  std::vector<std::uint64_t> rest = small_sizes(rng, count - large, total - large * max, max);
  for (std::uint64_t i = 0; i < large; ++i)
    rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(rng.below(rest.size() + 1)), max);
  return rest;
}

const std::vector<std::string> kWords = {
    "the",   "vault", "note", "plan", "draft", "ideas", "meeting", "café", "budget", "list",
    "Ångström", "weekly", "review", "project", "naïve", "über", "todo", "done", "later", "日本"};

const std::vector<std::string> kTitleStems = {
    "Meeting notes", "Plan: Q1", "Ideas", "Café list", "Cafe\xcc\x81 list", "Daily log",
    "Reading [books]", "README", "Groceries", "Trip to Ångström", "todo", "TODO"};

const std::vector<std::string> kAttachmentNames = {
    "image.png", "Image.PNG", "scan.pdf", "photo.jpg", "diagram.svg", "notes.txt", "clip.mp4",
    "résumé.pdf", "data.tar.gz", "audio.m4a"};

std::string title_for(Rng& rng, const Options& o, std::uint64_t index) {
  // With titles == 0 every note is numbered: index 13 gives "Note 13 Plan: Q1", since 13 % 12 = 1.
  if (o.titles == 0) return "Note " + std::to_string(index) + " " + kTitleStems[index % kTitleStems.size()];
  // With titles == 1 nothing is drawn, so the rng stream differs from titles >= 2. Picks below the
  // 12 stems give the bare stem; later picks repeat a stem with the pick appended, so titles 20
  // with pick 15 gives "Café list 15".
  const std::uint64_t pick = o.titles == 1 ? 0 : rng.below(o.titles);
  return kTitleStems[pick % kTitleStems.size()] + (pick < kTitleStems.size() ? "" : " " + std::to_string(pick));
}

std::string folder_path(std::uint64_t index) {
  // Up to three levels, so parents are shared.
  std::string path = "Area " + std::to_string(index % 7);
  if (index >= 7) path += "/Topic " + std::to_string(index % 31);
  if (index >= 31 * 7) path += "/Sub " + std::to_string(index);
  return path;
}

std::string body(Rng& rng, std::uint64_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  // Whole words are added until the length reaches bytes, so the body can overshoot by up to one
  // word and its separator. bytes == 0 gives an empty string. About one separator in 12 is a
  // newline.
  while (out.size() < bytes) {
    out += kWords[rng.below(kWords.size())];
    out += rng.below(12) == 0 ? "\n" : " ";
  }
  return out;
}

std::string rfc3339(std::uint64_t seconds) {
  // Treats the value as seconds since the Unix epoch and formats it in UTC using chrono calendar
  // types.
  const std::chrono::sys_seconds t{std::chrono::seconds(seconds)};
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{t - days};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// One note of a pool: its document and an earlier state of it for snapshots.
struct PoolNote {
  Bytes document;
  Bytes snapshot;
  std::uint64_t document_changes = 0, snapshot_changes = 0;
  std::uint64_t document_chars = 0, snapshot_chars = 0;
};

// The pool's manifest lists "NNNN.automerge" and "NNNN.snapshot.automerge" in pairs:
// file, changes, characters, text bytes, document bytes.
std::vector<PoolNote> read_pool(const fs::path& dir) {
  // Reads the manifest whole. A last line without a newline is still read, and blank lines are
  // skipped.
  const auto manifest = kova::common::read_file(dir / "manifest.tsv");
  if (!manifest) die("cannot read " + (dir / "manifest.tsv").string());
  const std::string text(manifest->begin(), manifest->end());
  std::vector<PoolNote> pool;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    // Splits fields on tabs. The <= lets a trailing tab yield an empty last field. Only the first
    // three fields are used.
    for (std::size_t from = 0; from <= line.size();) {
      const std::size_t tab = std::min(line.find('\t', from), line.size());
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (fields.size() < 3) die("short line in " + (dir / "manifest.tsv").string());
    const std::string& file = fields[0];
    const std::uint64_t changes = parse_size(fields[1]), chars = parse_size(fields[2]);
    auto bytes = kova::common::read_file(dir / file);
    if (!bytes) die("cannot read " + (dir / file).string());
    // A snapshot line attaches to the latest document line; a second snapshot for the same note
    // replaces the first.
    if (file.ends_with(".snapshot.automerge")) {
      if (pool.empty()) die("a snapshot before its note in " + (dir / "manifest.tsv").string());
      pool.back().snapshot = std::move(*bytes);
      pool.back().snapshot_changes = changes;
      pool.back().snapshot_chars = chars;
    } else {
      pool.push_back({.document = std::move(*bytes), .document_changes = changes,
                      .document_chars = chars});
    }
  }
  if (pool.empty()) die("no documents in " + dir.string());
  // Every document needs a snapshot, because write_snapshots seals the pool snapshot for any CRDT
  // note it picks.
  for (const auto& note : pool)
    if (note.snapshot.empty()) die("a note without its snapshot in " + dir.string());
  return pool;
}

void damage(Bytes& blob) {
  if (!blob.empty()) blob[blob.size() - 1] ^= 0x5a;  // inside the tag
}

// The container: head (every member's size and digest) first, then the data;
// members are read back from the vault one at a time.
void write_backup(const fs::path& vault, const fs::path& file) {
  // Takes every regular file under the vault as a member, ordered by relative path string.
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(vault))
    if (e.is_regular_file()) paths.push_back(fs::relative(e.path(), vault).string());
  std::sort(paths.begin(), paths.end());
  std::vector<std::uint8_t> table;
  std::uint64_t data_length = 0;
  // Each table entry holds a u16 path length, the path bytes, a u64 size and the digest.
  for (const auto& p : paths) {
    auto data = kova::common::read_file(vault / p);
    if (!data) die("cannot read " + p);
    const kova::testing::ContainerMember member{p, std::move(*data), 1};
    std::uint8_t fixed[8];
    kova::common::store_u16be(fixed, static_cast<std::uint16_t>(p.size()));
    table.insert(table.end(), fixed, fixed + 2);
    table.insert(table.end(), p.begin(), p.end());
    kova::common::store_u64be(fixed, member.size());
    table.insert(table.end(), fixed, fixed + 8);
    const auto digest = kova::testing::container_member_digest(member);
    table.insert(table.end(), digest.begin(), digest.end());
    data_length += member.size();
  }
  // The head is fixed bytes zero-padded to kTableOffset. Member count, data length and table
  // length go at the container's fixed offsets, and the table follows.
  std::vector<std::uint8_t> head = {'K', 'V', 'B', '1', 0x01, 0x00};
  head.resize(kova::testing::kTableOffset);
  kova::common::store_u32be(head.data() + kova::testing::kMemberCountOffset,
                            static_cast<std::uint32_t>(paths.size()));
  kova::common::store_u64be(head.data() + kova::testing::kDataLengthOffset, data_length);
  kova::common::store_u32be(head.data() + kova::testing::kTableLengthOffset,
                            static_cast<std::uint32_t>(table.size()));
  head.insert(head.end(), table.begin(), table.end());

  kova::common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !kova::common::write_all(fd.get(), head)) die("cannot write " + file.string());
  // Data is copied in the same sorted order as the table, so each member starts at the sum of the
  // sizes before it.
  for (const auto& p : paths) {
    auto data = kova::common::read_file(vault / p);
    if (!data || !kova::common::write_all(fd.get(), *data)) die("cannot copy " + p);
  }
  if (!fd.close()) die("cannot close " + file.string());
}


using kova::testing::VaultBuilder;

// Attachments as written: notes embed them by id and name.
struct WrittenAttachments {
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::uint64_t total = 0;
};

// Attachments come first: notes embed their ids. Each is written and dropped at once.
WrittenAttachments write_attachments(Rng& rng, const Options& o, VaultBuilder& vault) {
  const auto& meta = vault.meta();
  const auto version = vault.profile().version;
  WrittenAttachments out;
  // The default total is 64 KiB per attachment; 10 attachments give 655360 bytes.
  out.total = o.attachment_total.value_or(o.attachments * 64 * kKiB);
  // All sizes are drawn before any content, so content draws cannot change them.
  out.sizes = attachment_sizes(rng, o.attachments, out.total, o.attachment_max, o.large);
  Bytes content;
  for (std::uint64_t i = 0; i < o.attachments; ++i) {
    // Ids come from random_array, not from rng, so they leave rng's stream unchanged.
    const auto id = kova::testing::random_array<32>();
    const std::string name = kAttachmentNames[rng.below(kAttachmentNames.size())];
    // Only names ending in .png or .PNG get image/png; every other name gets
    // application/octet-stream.
    const std::string type = name.ends_with(".png") || name.ends_with(".PNG") ? "image/png"
                                                                              : "application/octet-stream";
    content.resize(out.sizes[i]);
    rng.fill(content);
    const Bytes blob = kova::testing::seal_attachment_blob(version, meta.items_key.span(),
                                                           meta.items_key_id, id, type, content);
    write_file(o.out / "attachments" / kova::common::lower_hex(id), blob);
    // The catalog records name, type and plaintext size under the same lower-hex id that names the
    // file.
    vault.add_catalog_entry(kova::common::lower_hex(id), {name, type, out.sizes[i]});
    out.ids.push_back(kova::common::lower_hex(id));
    out.names.push_back(name);
  }
  return out;
}

// Every attachment is embedded by one note; some notes embed one more that
// another note embeds as well.
std::vector<std::vector<std::uint64_t>> spread_embeds(Rng& rng, const Options& o) {
  std::vector<std::vector<std::uint64_t>> embeds(o.notes);
  // Relies on notes > 0 whenever attachments > 0, which parse_options enforces. Each note then has
  // a 1 in 10 chance of one extra random attachment, which may be one it already embeds.
  for (std::uint64_t i = 0; i < o.attachments; ++i) embeds[rng.below(o.notes)].push_back(i);
  if (o.attachments > 0)
    for (auto& list : embeds)
      if (rng.below(10) == 0) list.push_back(rng.below(o.attachments));
  return embeds;
}

// What the reader has to get through: every "NC05" document that is not damaged.
struct CrdtTotals {
  std::uint64_t documents = 0, bytes = 0, changes = 0, chars = 0;
  void add(const Bytes& document, std::uint64_t document_changes, std::uint64_t document_chars) {
    ++documents;
    bytes += document.size();
    changes += document_changes;
    chars += document_chars;
  }
};

// Sentinel pool index for notes sealed as Markdown.
constexpr std::size_t kNotCrdt = SIZE_MAX;

// Notes as written, for their snapshots: a snapshot repeats its note's front matter
// or takes the earlier state of its note's document.
struct WrittenNotes {
  std::vector<kova::common::Uuid> ids;
  std::vector<std::string> heads;
  std::vector<std::size_t> pool_index;  // kNotCrdt for a legacy note
};

// The front matter of note index; clock moves on by up to a day per note.
std::string note_head(Rng& rng, const Options& o, std::uint64_t index, std::uint64_t& clock) {
  std::string head = "---\ntitle: " + title_for(rng, o, index) + "\n";
  if (o.folders > 0) head += "folder: " + folder_path(rng.below(o.folders)) + "\n";
  // The clock advances 1 to 86400 seconds per note, so update times strictly increase in note
  // order. A trashed note's trash time is 60 s after its update.
  clock += rng.between(1, 86'400);
  head += "updated: " + rfc3339(clock) + "\n";
  if (rng.below(100) < o.trashed_percent) head += "trashed: " + rfc3339(clock + 60) + "\n";
  head += "---\n";
  return head;
}

WrittenNotes write_notes(Rng& rng, const Options& o, VaultBuilder& vault,
                         const WrittenAttachments& attachments,
                         const std::vector<std::vector<std::uint64_t>>& embeds,
                         const std::vector<PoolNote>& pool, CrdtTotals& crdt) {
  const auto& meta = vault.meta();
  // Notes take the larger half of undecodable: 5 gives 3 damaged notes and 2 damaged snapshots.
  const std::uint64_t damaged_notes = o.undecodable - o.undecodable / 2;
  WrittenNotes notes;
  std::uint64_t clock = 1'700'000'000;
  std::uint64_t damaged = 0;
  for (std::uint64_t i = 0; i < o.notes; ++i) {
    const auto id = vault.next_note_id();
    std::string head = note_head(rng, o, i, clock);
    // The head is kept apart so that snapshots can reuse it with a different body.
    std::string text = head + body(rng, rng.between(o.note_min, o.note_max));
    for (const auto a : embeds[i])
      text += "\n![[att:" + attachments.ids[a] + "|" + attachments.names[a] + "|w=320]]\n";
    // Notes that embed attachments stay legacy notes, whose text carries the embeds.
    std::size_t pool_index = kNotCrdt;
    // The CRDT draw happens only when crdt is on and the note has no embeds, so these settings
    // shift the rng stream for every later note.
    if (o.crdt_percent > 0 && embeds[i].empty() && rng.below(100) < o.crdt_percent)
      pool_index = rng.below(pool.size());
    Bytes blob =
        pool_index == kNotCrdt
            ? kova::testing::seal_note_blob(kova::testing::NoteBlobFormat::Markdown, meta.items_key.span(),
                                            meta.items_key_id, id, bytes_of(text))
            : kova::testing::seal_note_blob(kova::testing::NoteBlobFormat::Crdt, meta.items_key.span(),
                                            meta.items_key_id, id, pool[pool_index].document);
    // Spread the damaged ones over the list.
    if (damaged < damaged_notes && i % std::max<std::uint64_t>(1, o.notes / damaged_notes) == 0) {
      damage(blob);
      ++damaged;
    } else if (pool_index != kNotCrdt) {
      const auto& note = pool[pool_index];
      crdt.add(note.document, note.document_changes, note.document_chars);
    }
    write_file(o.out / "notes" / (kova::common::format_uuid(id) + ".kov"), blob);
    notes.ids.push_back(id);
    notes.heads.push_back(std::move(head));
    notes.pool_index.push_back(pool_index);
  }
  return notes;
}

// Snapshots spread over the notes at random, then the damaged ones; returns how many
// were damaged.
std::uint64_t write_snapshots(Rng& rng, const Options& o, VaultBuilder& vault,
                              const WrittenNotes& notes, const std::vector<PoolNote>& pool,
                              CrdtTotals& crdt) {
  const auto& meta = vault.meta();
  // Damaged snapshots are the smaller half of undecodable and come after the o.snapshots good
  // ones.
  const std::uint64_t damaged_snapshots = o.undecodable / 2;
  for (std::uint64_t s = 0; s < o.snapshots + damaged_snapshots; ++s) {
    // Each snapshot picks its note uniformly, so a note can end up with several snapshots or none.
    const std::uint64_t n = rng.below(o.notes);
    // "{note id}__{snapshot id}.kov", the only shape a backup container admits.
    const std::string name = kova::common::format_uuid(notes.ids[n]) + "__" +
                             kova::common::format_uuid(vault.next_note_id()) + ".kov";
    Bytes blob;
    if (notes.pool_index[n] == kNotCrdt) {
      // A legacy snapshot repeats the note's front matter with a fresh body drawn from half the
      // size range.
      const std::string text = notes.heads[n] + body(rng, rng.between(o.note_min, o.note_max) / 2);
      blob = kova::testing::seal_note_blob(kova::testing::NoteBlobFormat::Markdown, meta.items_key.span(),
                                           meta.items_key_id, notes.ids[n], bytes_of(text));
    } else {
      const auto& note = pool[notes.pool_index[n]];
      blob = kova::testing::seal_note_blob(kova::testing::NoteBlobFormat::Crdt, meta.items_key.span(),
                                           meta.items_key_id, notes.ids[n], note.snapshot);
      // Only undamaged CRDT snapshots count toward the totals.
      if (s < o.snapshots) crdt.add(note.snapshot, note.snapshot_changes, note.snapshot_chars);
    }
    if (s >= o.snapshots) damage(blob);
    write_file(o.out / "snapshots" / name, blob);
  }
  return damaged_snapshots;
}

// The preferences remember the first 50 folders and one that holds no note.
void remember_folders(const Options& o, VaultBuilder& vault) {
  std::vector<std::string> remembered;
  // Uses folder_path for folders 0 to 49, the same names notes draw from.
  for (std::uint64_t f = 0; f < std::min<std::uint64_t>(o.folders, 50); ++f)
    remembered.push_back(folder_path(f));
  // folder_path names always start with "Area", so no note is ever in this folder.
  remembered.push_back("Archive/Empty");
  vault.set_prefs_json(VaultBuilder::prefs_with_folders(remembered));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  // The sealing randomness and the content generator start from the same seed but run separately.
  kova::testing::seed_random(o.seed);
  Rng rng(o.seed);

  // Refuses an existing path, so files from an older vault are never mixed with new ones.
  if (fs::exists(o.out)) die(o.out.string() + " exists already");
  VaultBuilder vault(
      {.layout = kova::protocol::VaultLayout::V1, .password = o.password, .kdf = o.kdf});
  fs::create_directories(o.out / "notes");
  // The snapshots directory is also needed when only damaged snapshots are written.
  if (o.snapshots > 0 || o.undecodable > 0) fs::create_directories(o.out / "snapshots");
  if (o.attachments > 0) fs::create_directories(o.out / "attachments");

  // All content draws come from one rng, so these steps must run in this order for a seed to
  // reproduce the same vault. Attachment ids must also exist before notes embed them.
  const WrittenAttachments attachments = write_attachments(rng, o, vault);
  const auto embeds = spread_embeds(rng, o);
  const std::vector<PoolNote> pool = o.crdt_pool ? read_pool(*o.crdt_pool) : std::vector<PoolNote>{};
  CrdtTotals crdt;
  const WrittenNotes notes = write_notes(rng, o, vault, attachments, embeds, pool, crdt);
  const std::uint64_t damaged_snapshots = write_snapshots(rng, o, vault, notes, pool, crdt);
  remember_folders(o, vault);
  vault.write(o.out);  // vault.meta, the catalog and the preferences

  // The backup runs after vault.write, so vault.meta, the catalog and the preferences are included
  // as members.
  if (o.backup) write_backup(o.out, *o.backup);
  std::uint64_t largest = 0;
  for (const auto size : attachments.sizes) largest = std::max(largest, size);
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  // The snapshot count includes damaged ones. attachment_bytes is the plaintext total, and the
  // crdt fields cover only the undamaged documents and snapshots counted above.
  std::printf("notes %llu snapshots %llu attachments %llu attachment_bytes %llu largest %llu "
              "crdt_documents %llu crdt_bytes %llu crdt_changes %llu crdt_chars %llu\n",
              u(o.notes), u(o.snapshots + damaged_snapshots), u(o.attachments), u(attachments.total),
              u(largest), u(crdt.documents), u(crdt.bytes), u(crdt.changes), u(crdt.chars));
  return 0;
}
