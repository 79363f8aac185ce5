// Many items whose long names are cut to one shared stem, or whose names a
// case-insensitive destination folds together: each takes a free " (n)" form,
// found in a few tries however many came before, so a crafted vault cannot
// make the export's naming quadratic.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "export_fixture.hpp"
#include "kova/format/export_naming.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"
#include "staged_files.hpp"

namespace kova::format {
namespace {

std::atomic<std::uint64_t> g_creates{0};

common::IoResult<common::UniqueFd> counting_create(int dirfd, const std::string& name,
                                                   std::span<const std::uint8_t> bytes) {
  ++g_creates;
  return write_new_file_at(dirfd, name, bytes);
}

// Every form of a name the searches try.
std::atomic<std::uint64_t> g_forms{0};

void count_form() { ++g_forms; }

std::string ascii_folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// A destination that folds ASCII case, as vfat, exFAT and network shares do:
// a name is taken once any name that folds to it was created in that
// directory. Every file of the staging tree is made through it, so it need
// not list the directory.
std::set<std::pair<ino_t, std::string>> g_folded_taken;

common::IoResult<common::UniqueFd> folding_create(int dirfd, const std::string& name,
                                                  std::span<const std::uint8_t> bytes) {
  struct stat dir {};
  if (::fstat(dirfd, &dir) != 0) return std::unexpected(common::IoError::from_errno(errno));
  if (!g_folded_taken.emplace(dir.st_ino, ascii_folded(name)).second)
    return std::unexpected(common::IoError::from_errno(EEXIST));
  return write_new_file_at(dirfd, name, bytes);
}

// Counts the forms tried, on a destination that folds case if asked, until
// it goes out of scope.
class Watched {
 public:
  enum class Destination { AsIs, FoldingCase };
  explicit Watched(Destination destination = Destination::AsIs) {
    g_forms = 0;
    g_folded_taken.clear();
    set_form_tried_hook_for_testing(count_form);
    if (destination == Destination::FoldingCase) set_create_staged_file_for_testing(folding_create);
  }
  ~Watched() {
    set_form_tried_hook_for_testing(nullptr);
    set_create_staged_file_for_testing(nullptr);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
};

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Writes the vault into root/vault, then count one-byte files (nothing
// decrypts) into its area ("notes", "snapshots"), named prefix + "%08d" + ".kov".
void write_long_names(const testing::VaultBuilder& vault, const std::filesystem::path& root,
                      const std::string& area, const std::string& prefix, int count) {
  const auto dir = root / "vault";
  vault.write(dir);
  std::filesystem::create_directories(dir / area);
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    std::ofstream(dir / area / (prefix + number + ".kov")) << 'x';
  }
}

StagedExport stage(const testing::VaultBuilder& vault, const std::filesystem::path& root,
                   bool history) {
  const auto keys = testing::unlock_built(vault.meta());
  auto setup = test::directory_export(root / "vault", root / "out");
  setup.params.include_history = history;
  test::QuietHooks hooks;
  auto staged = stage_export_tree(std::move(setup.params), keys, hooks);
  if (!staged) throw std::runtime_error("the walk failed");
  return std::move(*staged);
}

// The first name only one of a and b holds, "" when they hold the same (the
// sets are too long to print).
std::string first_difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& name : a)
    if (!b.contains(name)) return name + " (only in the first)";
  for (const auto& name : b)
    if (!a.contains(name)) return name + " (only in the second)";
  return "";
}

// The names the search from " (1)" upwards gives count items of one name.
std::set<std::string> first_counters(const std::string& name, std::uint32_t count) {
  std::set<std::string> names{name};
  for (std::uint32_t n = 1; n < count; ++n) names.insert(suffixed_filename(name, n));
  return names;
}

// Random runs of names that are " (n)" forms of one another, cased apart,
// with files someone else puts in "_undecodable" (a note folder of that
// name). An item takes a free form of its name: the first one, as long as no
// other spelling of it ("A.kov" for "a.kov") has taken a form past itself;
// after that, at most the first free one past the furthest form its
// spellings took (a destination that folds case holds those).
TEST(SharedStemNames, KeptRawNamesAreTheFirstFreeForms) {
  const std::vector<std::string> names = {"a.kov", "A.kov",  "a (1).kov", "a (1) (1).kov",
                                          "a (3).kov", "b", "b (2)", ".kov"};
  std::uint32_t state = 2026;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  testing::TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    auto parent = open_destination_parent(tmp.path() / "out");
    ASSERT_TRUE(parent);
    auto staging = StagingDir::create(*parent, "out.staging-" + std::to_string(round));
    ASSERT_TRUE(staging);
    KeptRawNames kept;
    std::set<std::string> present;
    struct Spelled {
      std::set<std::string> names;  // the spellings that took a form past themselves
      std::uint32_t past = 0;       // the counter after the furthest form they took
    };
    std::map<std::string, Spelled, std::less<>> by_key;
    const int steps = 20 + static_cast<int>(next() % 80);
    for (int step = 0; step < steps; ++step) {
      const std::string& name = names[next() % names.size()];
      if (next() % 6 == 0) {
        const std::string other = next() % 2 ? name : suffixed_filename(name, 1 + next() % 8);
        std::filesystem::create_directories(staging->path() / "_undecodable");
        std::ofstream(staging->path() / "_undecodable" / other) << 'x';
        present.insert(other);
        continue;
      }
      const auto form = [&](std::uint32_t n) { return n == 0 ? name : suffixed_filename(name, n); };
      const auto first_free_from = [&](std::uint32_t n) {
        while (present.contains(form(n))) ++n;
        return n;
      };
      Spelled& spelled = by_key[std::string(export_dedup_key(name))];
      const std::uint32_t first = first_free_from(0);
      const bool alone = spelled.names.empty() || spelled.names == std::set<std::string>{name};
      const std::uint32_t last = alone ? first : first_free_from(std::max(first, spelled.past));
      const auto got = keep_raw(*staging, kept, name, {});
      ASSERT_TRUE(got);
      std::uint32_t n = first;
      while (n < last && form(n) != *got) ++n;
      ASSERT_EQ(*got, form(n)) << "round " << round << " step " << step;
      ASSERT_FALSE(present.contains(*got));
      present.insert(*got);
      if (n > 0) {
        spelled.names.insert(name);
        spelled.past = std::max(spelled.past, n + 1);
      }
    }
  }
}

// Conflict copies of one note, 255-byte names that differ only past the cut.
TEST(SharedStemNames, UndecodableCopiesAreKeptInLinearTries) {
  constexpr int kCopies = 5'000;
  testing::TempDir tmp;
  testing::VaultBuilder vault;
  const std::string id = common::format_uuid(vault.next_note_id());
  write_long_names(vault, tmp.path(), "notes", id + std::string(207, 'C'), kCopies);

  g_creates = 0;
  set_create_staged_file_for_testing(counting_create);
  auto staged = stage(vault, tmp.path(), false);
  set_create_staged_file_for_testing(nullptr);

  EXPECT_EQ(staged.failures.size(), static_cast<std::size_t>(kCopies));
  // One try each, and one more where a name meets its first taken form.
  EXPECT_LE(g_creates.load(), 2u * kCopies);
  const std::string stem = id + std::string(208 - id.size(), 'C') + ".kov";
  EXPECT_EQ(first_difference(names_in(staged.staging_dir.path() / "_undecodable"),
                             first_counters(stem, kCopies)),
            "");
}

// Snapshots of one note, named past the length kept, share one stem too; a
// snapshot whose own name is a " (n)" form of that stem keeps the others off it.
TEST(SharedStemNames, UndecodableSnapshotsTakeEachCounterOnce) {
  constexpr int kSnapshots = 20'000;
  testing::TempDir tmp;
  testing::VaultBuilder vault;
  const std::string prefix = common::format_uuid(vault.next_note_id()) + "__";
  const std::string stem = prefix + std::string(208 - prefix.size(), 'C') + ".kov";
  // Sorted before the long names, so it takes the stem itself.
  const std::string own = suffixed_filename(stem, 2);
  vault.add_file("snapshots/" + own, "x");
  write_long_names(vault, tmp.path(), "snapshots", prefix + std::string(205, 'C'), kSnapshots);

  const Watched watched;
  auto staged = stage(vault, tmp.path(), true);

  EXPECT_EQ(staged.failures.size(), static_cast<std::size_t>(kSnapshots + 1));
  auto expected = first_counters(stem, kSnapshots + 2);
  expected.erase(own);
  EXPECT_EQ(first_difference(names_in(staged.staging_dir.path() / "_undecodable"), expected), "");
  // A few per snapshot (its own name, a form or two, its create); searched
  // from " (1)" for each, these names took 200 million.
  EXPECT_LE(g_forms.load(), 4u * kSnapshots);
}

// Every casing of one snapshot name, as other writers of a group vault can
// make them, exported to a destination that folds case: the export's own
// record of names tells them apart, the file system does not. Each takes a
// free form in a few tries, whether it is exported or kept raw.
TEST(SharedStemNames, CaseVariantsOnAFoldingDestinationCostAFewTriesEach) {
  constexpr int kVariants = 2'048;  // the casings of an 11-letter word
  for (const bool decrypts : {true, false}) {
    SCOPED_TRACE(decrypts ? "exported" : "kept raw");
    testing::TempDir tmp;
    testing::VaultBuilder vault;
    const common::Uuid id = vault.next_note_id();
    for (int mask = 0; mask < kVariants; ++mask) {
      std::string word = "historyname";
      for (std::size_t i = 0; i < word.size(); ++i)
        if ((mask >> i) & 1) word[i] = static_cast<char>(word[i] - 32);
      const std::string name = common::format_uuid(id) + "__" + word + ".kov";
      if (decrypts) {
        vault.add_snapshot(name, id, "x");
      } else {
        vault.add_file("snapshots/" + name, "x");
      }
    }
    vault.write(tmp.path() / "vault");

    const Watched watched(Watched::Destination::FoldingCase);
    auto staged = stage(vault, tmp.path(), true);

    EXPECT_EQ(staged.counters.snapshots, decrypts ? kVariants : 0u);
    EXPECT_EQ(staged.failures.size(), decrypts ? 0u : kVariants);
    std::set<std::string> folded;
    for (const auto& name :
         names_in(staged.staging_dir.path() / (decrypts ? "snapshots" : "_undecodable")))
      folded.insert(ascii_folded(name));
    EXPECT_EQ(folded.size(), static_cast<std::size_t>(kVariants));
    // Its name, one taken form, the free one; from " (1)" each, two million.
    EXPECT_LE(g_forms.load(), 4u * kVariants);
  }
}

}  // namespace
}  // namespace kova::format
