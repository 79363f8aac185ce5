#include "kova/format/export_naming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kova/common/diag.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "temp_dir.hpp"

namespace kova::format {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SanitizeExportComponent, Cases) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  My: note?  ", "My_ note_"},
      {"a/b\\c", "a_b_c"},
      {"x[1]", "x_1_"},
      {"in\tside", "in_side"},
      {"\"*<>|", "_____"},
      {"del\x7f" "c1\xc2\x85" "end", "del_c1_end"},   // U+0085 inside: a C1 control
      {"\xc2\x85\xe3\x80\x80 pad \xe2\x80\xaf", "pad"},  // White_Space at both ends
      {"#%&{}^~'é", "#%&{}^~'é"},
      {"notes...", "notes"},
      {"notes . .", "notes"},
      {".hidden", ".hidden"},
      {"...", "FB"},
      {"   ", "FB"},
      {"", "FB"},
      {"con", "_con"},
      {"Con.txt", "_Con.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"COM1", "_COM1"},
      {"lpt9.md", "_lpt9.md"},
      {"CON.", "_CON"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"icon", "icon"},
      {"bad\xff" "byte", "bad\xff" "byte"},  // invalid UTF-8 is kept, not an error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_export_component(c.raw, "FB"), c.expected) << c.raw;
  }
  // The fallback is returned as given, not sanitized.
  EXPECT_EQ(sanitize_export_component("..", "a/b"), "a/b");
}

TEST(ExportDedupKey, CollisionsFollowNfcAndAsciiCaseOnly) {
  EXPECT_EQ(export_dedup_key("Notes.MD"), export_dedup_key("notes.md"));
  EXPECT_EQ(export_dedup_key("README.md"), "readme.md");
  EXPECT_EQ(export_dedup_key("\xc3\x91"), export_dedup_key("N\xcc\x83"));  // Ñ two ways
  EXPECT_EQ(export_dedup_key("N\xcc\x83"), "\xc3\x91");
  EXPECT_NE(export_dedup_key("\xc3\x91"), export_dedup_key("\xc3\xb1"));  // Ñ vs ñ
  EXPECT_NE(export_dedup_key("\xc3\x84"), export_dedup_key("\xc3\xa4"));  // Ä vs ä
  EXPECT_EQ(export_dedup_key("AB\xff"), "ab\xff");
}

TEST(SuffixedFilename, CounterGoesBeforeTheLastExtension) {
  EXPECT_EQ(suffixed_filename("Plan.md", 2), "Plan (2).md");
  EXPECT_EQ(suffixed_filename("data.tar.gz", 1), "data.tar (1).gz");
  EXPECT_EQ(suffixed_filename("a.", 1), "a (1).");
  EXPECT_EQ(suffixed_filename(".hidden", 1), ".hidden (1)");
  EXPECT_EQ(suffixed_filename("README", 3), "README (3)");
  EXPECT_EQ(suffixed_filename("x.md", 9999), "x (9999).md");
}

TEST(PickDeduped, SmallestFreeCounterFromTheUnchangedName) {
  EXPECT_EQ(pick_deduped({}, "Plan.md"), "Plan.md");
  EXPECT_EQ(pick_deduped({"plan.md", "plan (2).md"}, "Plan.md"), "Plan (1).md");
  EXPECT_EQ(pick_deduped({"plan.md", "plan (1).md"}, "PLAN.md"), "PLAN (2).md");
  // A name that is itself suffixed gets a second suffix, never a bumped one.
  EXPECT_EQ(pick_deduped({"plan (1).md"}, "Plan (1).md"), "Plan (1) (1).md");
  EXPECT_EQ(pick_deduped({"other.md"}, "Plan.md"), "Plan.md");
  // Every ASCII letter folds, Z included.
  EXPECT_EQ(pick_deduped({export_dedup_key("Zoo.md")}, "zoo.md"), "zoo (1).md");
}

TEST(PickDeduped, ExhaustedCounterEmitsEventAndFailsAsInternal) {
  TakenSet taken{"a.md"};
  for (std::uint32_t n = 1; n <= 9999; ++n) taken.insert(export_dedup_key(suffixed_filename("a.md", n)));
  std::vector<std::string> events;
  common::diag::set_consumer([&](const common::diag::Event& e) {
    std::string line(e.target);
    for (const auto& f : e.fields) line += "|" + std::string(f.name) + "=" + std::string(f.value);
    events.push_back(line);
  });
  auto r = pick_deduped(taken, "A.md");
  common::diag::set_consumer({});

  ASSERT_FALSE(r);
  // No I/O failed: the kind says so, and the reason says which limit was met.
  EXPECT_EQ(r.error(), VaultExportError::of(ExportErrorKind::Internal));
  EXPECT_EQ(common::describe(r.error().cause),
            "naming a file in the export: its name and every suffix up to \" (9999)\" are taken "
            "in its folder");
  EXPECT_EQ(events, std::vector<std::string>{
                        "kova_format::export_walk|message=vault_export exceeded the suffix-dedup "
                        "retry cap|stage=dedup|error_kind=Internal"});
  taken.erase("a (9999).md");
  EXPECT_EQ(pick_deduped(taken, "A.md"), "A (9999).md");
}

using KeySet = std::unordered_set<DedupKey, common::TextHash, common::TextEq>;

// The plain search: every counter from 1, nothing remembered.
std::optional<std::string> smallest_free(const KeySet& taken,
                                         const std::string& name) {
  if (!taken.contains(export_dedup_key(name))) return name;
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    std::string candidate = suffixed_filename(name, n);
    if (!taken.contains(export_dedup_key(candidate))) return candidate;
  }
  return std::nullopt;
}

// Random directories filled with names that collide by case, by composition,
// by an existing suffix, or by keys that other names put there: the remembered
// counters never change a choice, and taking a pick takes exactly its key.
TEST(PickDeduped, RememberedCountersGiveTheSmallestFreeCounter) {
  const std::vector<std::string> names = {
      "Plan.md",       "plan.md",     "PLAN.md",    "Plan (1).md", "plan (2).md",
      "Plan (1) (1).md", "Plan",      "plan (3)",   ".hidden",     ".hidden (1)",
      "\xc3\x91o.md",   "N\xcc\x83o.md", "\xc3\xb1o.md",   "n\xcc\x83O (1).md", "a.tar.gz",
      "A.tar (1).gz",  "x.",          "x (1).",     "\xea\xb0\x80.md",  "\xe1\x84\x80\xe1\x85\xa1.md"};
  std::uint32_t state = 2026;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  for (int round = 0; round < 40; ++round) {
    TakenSet fast;
    KeySet plain;
    const int steps = 50 + static_cast<int>(next() % 400);
    for (int step = 0; step < steps; ++step) {
      const std::string& name = names[next() % names.size()];
      if (next() % 8 == 0) {
        // A key placed by someone else, e.g. an attachment in a note folder.
        const std::string other = next() % 2 ? name : suffixed_filename(name, 1 + next() % 30);
        fast.insert(export_dedup_key(other));
        plain.insert(export_dedup_key(other));
        continue;
      }
      const auto expected = smallest_free(plain, name);
      const bool used = next() % 5 != 0;  // sometimes the pick is not used
      const auto got = used ? take_deduped(fast, name) : pick_deduped(fast, name);
      ASSERT_TRUE(expected && got) << name;
      ASSERT_EQ(std::string_view(*got), *expected) << "round " << round << " step " << step << " " << name;
      if (used) plain.insert(export_dedup_key(*got));
    }
  }
}

TEST(PickDeduped, TenThousandEqualTitlesFillEveryCounterThenHitTheCap) {
  TakenSet taken;
  for (std::uint32_t n = 0; n <= 9999; ++n) {
    const auto picked = pick_deduped(taken, n % 2 ? "Same.md" : "same.MD");
    ASSERT_TRUE(picked);
    ASSERT_EQ(std::string_view(export_dedup_key(*picked)),
              n == 0 ? "same.md" : "same (" + std::to_string(n) + ").md");
    taken.insert(export_dedup_key(*picked));
  }
  EXPECT_FALSE(pick_deduped(taken, "SAME.md"));
  EXPECT_FALSE(pick_deduped(taken, "Same.md"));
  taken.erase("same (17).md");
  EXPECT_EQ(pick_deduped(taken, "Same.md"), "Same (17).md");
}

// Without a cap, a note titled with 250 characters plus ".md" and a
// de-duplication suffix exceeds the 255-byte limit.
TEST(SanitizeExportComponent, LongNamesAreCutToFitEveryLaterSuffix) {
  struct Case {
    std::string raw;
    std::size_t max_bytes;
    std::string expected;
  };
  const std::size_t note_cap = kMaxComponentBytes - 3;  // room for ".md"
  const std::vector<Case> cases = {
      {repeat("a", 250), note_cap, repeat("a", note_cap)},
      // 2-byte characters: 209 is odd, so the cut backs up to 208.
      {repeat("é", 250), note_cap, repeat("é", 104)},
      // 3- and 4-byte characters at the cut.
      {repeat("漢", 250), note_cap, repeat("漢", 69)},
      {"ab" + repeat("😀", 100), note_cap, "ab" + repeat("😀", 51)},
      // A short extension survives; the stem is cut instead.
      {repeat("p", 300) + ".png", kMaxComponentBytes, repeat("p", kMaxComponentBytes - 4) + ".png"},
      // A 32-byte extension, dot included, is still kept.
      {repeat("s", 300) + "." + repeat("e", 31), kMaxComponentBytes,
       repeat("s", kMaxComponentBytes - 32) + "." + repeat("e", 31)},
      // An extension over 32 bytes is just part of the name.
      {"x." + repeat("e", 300), kMaxComponentBytes, "x." + repeat("e", kMaxComponentBytes - 2)},
      // The cut stem loses trailing spaces and dots like any sanitized name.
      {"a" + repeat(" ", 250) + "z", 20, "a"},
      {"a" + repeat(".", 250) + "z.md", 20, "a.md"},
      // Cutting may expose a device name, which is then still prefixed.
      {"CON" + repeat(" ", 250) + "z", 20, "_CON"},
      // The prefix of a reserved name does not push it over the cap.
      {"con." + repeat("x", 300), 20, "_con." + repeat("x", 15)},
      // Names that fit are unchanged.
      {repeat("é", 104) + "x", note_cap, repeat("é", 104) + "x"},
  };
  for (const auto& c : cases) {
    const std::string got = sanitize_export_component(c.raw, "FB", c.max_bytes);
    EXPECT_EQ(got, c.expected) << c.raw.substr(0, 20);
    EXPECT_LE(got.size(), c.max_bytes);
    EXPECT_TRUE(common::is_valid_utf8(got));
  }
}

// Random names built from the pieces that stress trimming, replacement and the
// cut: the result always fits, ends cleanly and is stable under a second pass.
TEST(SanitizeExportComponent, ResultsFitAndNamesThatFitAreUnchanged) {
  const std::vector<std::string> pieces = {"a", "Z", "é", "漢", "😀", ".", " ", "\xe3\x80\x80",
                                           ":", "[", "\t", "CON", "lpt1", ".png", "N\xcc\x83"};
  std::uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  for (int round = 0; round < 2000; ++round) {
    std::string raw;
    const std::size_t count = next() % 120;
    for (std::size_t i = 0; i < count; ++i) raw += pieces[next() % pieces.size()];
    const std::size_t max_bytes = 8 + next() % 205;
    const std::string once = sanitize_export_component(raw, "FB", max_bytes);
    ASSERT_LE(once.size(), max_bytes) << raw;
    ASSERT_TRUE(common::is_valid_utf8(once)) << raw;
    ASSERT_NE(once.back(), '.') << raw;
    ASSERT_NE(once.back(), ' ') << raw;
    ASSERT_EQ(once.find_first_of(":[\t"), std::string::npos) << raw;
    const std::string uncapped = sanitize_export_component(raw, "FB", SIZE_MAX);
    if (uncapped.size() <= max_bytes) {
      ASSERT_EQ(once, uncapped) << raw;
    }
  }
}

TEST(SanitizeExportComponent, CappedNoteNameWritesWithEverySuffix) {
  test::TempDir dir;
  const std::string name =
      sanitize_export_component(repeat("é", 250), "attachment", kMaxComponentBytes - 3) + ".md";
  TakenSet taken{export_dedup_key(name)};
  for (std::uint32_t n = 1; n < 9999; ++n) taken.insert(export_dedup_key(suffixed_filename(name, n)));
  const auto picked = pick_deduped(taken, name);
  ASSERT_TRUE(picked);
  ASSERT_EQ(std::string_view(*picked), suffixed_filename(name, 9999));
  const common::UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto written = write_new_file_at(at.get(), std::string(*picked), {});
  ASSERT_TRUE(written) << common::describe(written.error());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / std::string_view(*picked)));
}

// Past the cap the tag tells the names apart, and the longest name with the
// longest tag and a counter after it is still one file name.
TEST(TakeDedupedOrTagged, PastTheCapTheTaggedNameFitsWithEveryCounter) {
  test::TempDir dir;
  const common::UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string tag = "0190f5e2-7c3a-7d41-9a2b-3c4d5e6f7a8b";
  for (const std::string& name :
       {std::string("Plan.md"),
        sanitize_export_component(repeat("é", 250), "attachment", kMaxComponentBytes - 3) + ".md"}) {
    TakenSet taken;
    for (std::uint32_t n = 0; n <= 9999; ++n) ASSERT_TRUE(take_deduped_or_tagged(taken, name, tag));
    const auto tagged_name = take_deduped_or_tagged(taken, name, tag);
    ASSERT_TRUE(tagged_name);
    const std::string tagged(*tagged_name);
    EXPECT_TRUE(tagged.ends_with(" " + tag + ".md")) << tagged;
    EXPECT_EQ(tagged.substr(0, 2), name.substr(0, 2));
    // The same tag again: its own counter.
    const auto again = take_deduped_or_tagged(taken, name, tag);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string_view(*again), suffixed_filename(tagged, 1));
    for (const auto& file : {tagged, suffixed_filename(tagged, 9999)}) {
      const auto written = write_new_file_at(at.get(), file, {});
      EXPECT_TRUE(written) << common::describe(written.error());
    }
  }
  EXPECT_EQ(take_deduped_or_tagged(*std::make_unique<TakenSet>(), "Plan.md", tag), "Plan.md");
}

}  // namespace
}  // namespace kova::format
