#include "kova/format/notes/frontmatter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::format::notes {
namespace {

using namespace std::string_literals;

TEST(ScanFrontmatter, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> fm;
  };
  const std::vector<Case> cases = {
      {"---\ntitle: A\n---\nbody", "title: A\n"},
      {"---\n---\n", ""},
      {"---\n---", ""},
      {"---\na: 1\nb: 2\n---", "a: 1\nb: 2\n"},
      {"---\na: ---\n----\n---\nx\n---\n", "a: ---\n----\n"},
      {"---\r\ntitle: A\n---\n", std::nullopt},
      {"--- \ntitle: A\n---\n", std::nullopt},
      {"\n---\ntitle: A\n---\n", std::nullopt},
      {"\xef\xbb\xbf---\ntitle: A\n---\n", std::nullopt},
      {"---\ntitle: A\n", std::nullopt},
      {"---\ntitle: A\n--- \n", std::nullopt},
      {"---\ntitle: A\n---\r\n", std::nullopt},
      {"---\n", std::nullopt},
      {"---", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fm = scan_frontmatter(c.text);
    const auto got = fm ? std::optional<std::string>(*fm) : std::nullopt;
    EXPECT_EQ(got, c.fm) << c.text;
  }
}

TEST(FmScalar, Cases) {
  struct Case {
    std::string fm;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"title: A\n", "A"},
      {"title:A", "A"},
      {"folder: x\ntitle:   Plan  \r\n", "Plan"},
      {"title:\n", std::nullopt},
      {"title:    \n", std::nullopt},
      {"title: ''\n", std::nullopt},
      {"title: \" \"\n", std::nullopt},
      {"title: |\n", std::nullopt},
      {"title: >\n", std::nullopt},
      {"title: >-\n", std::nullopt},
      {"title:\ntitle: Later\n", std::nullopt},  // only the first line counts
      {"title: First\ntitle: Later\n", "First"},
      {"title: 'It''s'\n", "It''s"},
      {"title: \"A\" b\n", "\"A\" b"},
      {"title: \"Q\"\n", "Q"},
      {"title: 'mixed\"\n", "'mixed\""},
      {"title: '\n", "'"},
      {"title: \"  padded  \"\n", "padded"},
      {"title: Plan # later\n", "Plan # later"},
      {"title: \\\"esc\\\"\n", "\\\"esc\\\""},
      {"\xe3\x80\x80title: x\n", std::nullopt},
      {"  title: A\n", std::nullopt},
      {"title : A\n", std::nullopt},
      {"Title: A\n", std::nullopt},
      {"titles: A\n", std::nullopt},  // shares no prefix with "title:"
      {"title: \xe3\x80\x80Kanji\xc2\xa0\n", "Kanji"},
      {"title: bad\xff!\n", "bad\xff!"},  // a slice of the text, not decoded
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fm_scalar(c.fm, "title:"), c.title) << c.fm;
}

TEST(FmRfc3339, Cases) {
  struct Case {
    std::string value;
    std::optional<TimePoint> time;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T12:00:00Z", TimePoint{1709294400, 0}},
      {"2024-03-01t12:00:00z", TimePoint{1709294400, 0}},
      {"2024-03-01T12:00:00.5+01:00", TimePoint{1709290800, 500000000}},
      {"2024-03-01T12:00:00-05:30", TimePoint{1709314200, 0}},
      {"2024-03-01T12:00:00.123456789999Z", TimePoint{1709294400, 123456789}},
      {"2024-03-01T12:00:00.000000001Z", TimePoint{1709294400, 1}},
      {"2024-03-01T12:00:00Z # edited", TimePoint{1709294400, 0}},
      {"2024-03-01T12:00:00Z\t#edited", TimePoint{1709294400, 0}},
      {"\"2024-03-01T12:00:00Z\" # edited", TimePoint{1709294400, 0}},
      {"'2024-03-01T12:00:00Z'", TimePoint{1709294400, 0}},
      {"  2024-03-01T12:00:00Z  \r", TimePoint{1709294400, 0}},
      {"2000-02-29T00:00:00Z", TimePoint{951782400, 0}},
      {"1970-01-01T00:00:00Z", TimePoint{0, 0}},
      {"1970-01-01T01:00:00+01:00", TimePoint{0, 0}},
      {"9999-12-31T23:59:59Z", TimePoint{253402300799, 0}},
      {"2024-03-01T12:00:00Z#x", std::nullopt},
      {"\"2024-03-01T12:00:00Z\" x", std::nullopt},
      {"\"2024-03-01T12:00:00Z", std::nullopt},
      {"\" 2024-03-01T12:00:00Z\"", std::nullopt},  // quoted content is not trimmed
      {"'2024-03-01T12:00:00Z\"", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01T12:00:00+0100", std::nullopt},
      {"2024-03-01T12:00:00+24:00", std::nullopt},
      {"2024-03-01T12:00:00+01:60", std::nullopt},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01T12:00:00Zx", std::nullopt},
      {"2024-03-01T12:00:60Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T12:60:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-09-31T00:00:00Z", std::nullopt},
      {"2024-10-31T00:00:00Z", TimePoint{1730332800, 0}},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"+024-03-01T12:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      {"|", std::nullopt},
      {"", std::nullopt},
      {"# only a comment", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm_rfc3339_field_in("updated: " + c.value + "\n", "updated:"), c.time) << c.value;
  }
}

TEST(FmRfc3339, OnlyTheFirstMatchingLineCounts) {
  EXPECT_EQ(fm_rfc3339_field_in("updated: soon\nupdated: 1970-01-01T00:00:01Z\n", "updated:"),
            std::nullopt);
  EXPECT_EQ(fm_rfc3339_field_in("trashed: 1970-01-01T00:00:01Z", "trashed:"),
            (TimePoint{1, 0}));
  EXPECT_EQ(fm_rfc3339_field_in("title: x\n", "updated:"), std::nullopt);
}

TEST(DaysFromCivil, KnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 2, 29), 11016);
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
  EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);
}

}  // namespace
}  // namespace kova::format::notes
