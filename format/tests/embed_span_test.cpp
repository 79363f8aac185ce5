/*
 * Tests the scan that finds attachment embeds, written "![[att:" then a 64-character lowercase hex
 * id, then an optional "|" and tail, closed by "]]", and the rewrite that replaces each embed
 * whose id has an assigned final name. Fixed cases pin the rewrite's output. Span fields are
 * checked as offsets and slices of the text. Random texts must give the same spans as a plain
 * reference scan, and one very large text makes every candidate fail on the same lone "]".
 */
#include "kova/format/embed_span.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kova::format {
namespace {

// A well-formed id of 64 lowercase hex characters, and the only id any map here gives a final
// name.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Also well formed, but never mapped, so its embeds stay as written.
const std::string kOtherId(64, 'f');

std::string embed(std::string_view inside) { return "![[att:" + kId + std::string(inside) + "]]"; }

// Feeds the spans found in text straight into the rewrite, so each case covers both steps
// together.
std::string rewrite(std::string_view text, const AssignedAttachments& assigned) {
  const auto spans = extract_att_embed_spans(text);
  return std::string(rewrite_embeds_to_final_names(text, spans, assigned).view());
}

TEST(EmbedRewrite, Cases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string upper_id = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // Worked examples: "|photo.png|w=200|h=100" becomes "|200x100", and "|align=left|w=300" becomes
  // "|300|align=left" with the width moved first. In "|w=1|w=2|h=3|h=4", only the first w and h
  // merge into "1x3", and the later ones stay. Values such as "08", "+5", "9000" or "4294967297"
  // stay as written. Keys such as "", "9x", "x y", "_k" and "k.x" are dropped.
  const std::vector<Case> cases = {
      {embed(""), "![[photo (1).png]]"},
      {embed("|photo.png"), "![[photo (1).png]]"},
      {embed("|"), "![[photo (1).png]]"},
      {embed("|photo.png|w=200|h=100"), "![[photo (1).png|200x100]]"},
      {embed("|photo.png|w=200"), "![[photo (1).png|200]]"},
      {embed("|photo.png|h=100|w=200"), "![[photo (1).png|200x100]]"},
      {embed("|photo.png|align=left|h=100|loading=lazy"),
       "![[photo (1).png|align=left|h=100|loading=lazy]]"},
      {embed("|photo.png|align=left|w=300"), "![[photo (1).png|300|align=left]]"},
      {embed("|photo.png|w=0|9x=1|x y=2|w=50|alt=A | B"), "![[photo (1).png|50|w=0|alt=A | B]]"},
      {embed("|w=200"), "![[photo (1).png]]"},
      {embed("|photo.png|w=8192|h=8193"), "![[photo (1).png|8192|h=8193]]"},
      {embed("|p|w=08|w=+5|w=abc|w=9000|w=4294967297"),
       "![[photo (1).png|w=08|w=+5|w=abc|w=9000|w=4294967297]]"},
      {embed("|p|w=1|w=2|h=3|h=4"), "![[photo (1).png|1x3|w=2|h=4]]"},
      {embed("|p|=v|novalue||a-b_c=[x|_k=1|k.x=1"), "![[photo (1).png|a-b_c=[x]]"},
      {embed("|p|alt=|w=5"), "![[photo (1).png|alt=|w=5]]"},
      {embed("|photo.png|w=200\n|h=100"), "![[photo (1).png]]"},
      {embed("|photo.png|w=200\r"), "![[photo (1).png]]"},
      // Adjacent embeds and surrounding text.
      {"a " + embed("") + embed("|x|w=1") + " b", "a ![[photo (1).png]]![[photo (1).png|1]] b"},
      // An id with no final name is copied unchanged.
      {"![[att:" + kOtherId + "|x|w=1]]", "![[att:" + kOtherId + "|x|w=1]]"},
      // Not embeds: left as they are.
      {"![[att:" + upper_id + "]]", "![[att:" + upper_id + "]]"},
      {"![[att:" + kId.substr(1) + "]]", "![[att:" + kId.substr(1) + "]]"},
      {"![[att:" + kId + "]", "![[att:" + kId + "]"},
      {"![[att:" + kId, "![[att:" + kId},
      {"![[att:" + kId + "|", "![[att:" + kId + "|"},
      {"![[att:" + kId + "|a]b]]", "![[att:" + kId + "|a]b]]"},
      {"![[att:" + kId + "x]]", "![[att:" + kId + "x]]"},
      {"![[ATT:" + kId + "]]", "![[ATT:" + kId + "]]"},
      // A failed candidate is rescanned from the byte after its "!".
      {"![[att:![[att:" + kId + "]]", "![[att:![[photo (1).png]]"},
      {"![[att:" + kId + "|a]" + embed("") + "]", "![[att:" + kId + "|a]![[photo (1).png]]]"},
  };
  // Only kId has a final name, so every other id in the cases falls through unchanged.
  const AssignedAttachments assigned{{kId, "photo (1).png"}};
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.text, assigned), c.expected) << c.text;
}

TEST(EmbedSpans, FieldsAreSlicesOfTheText) {
  const std::string text = "x" + embed("|lbl|w=1") + embed("");
  const auto spans = extract_att_embed_spans(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].id, kId);
  // The tail is the text between the "|" and the closing "]]", without the "|".
  EXPECT_EQ(spans[0].tail, "lbl|w=1");
  // start is the offset of the "!" (1 here, after the leading "x"), and end is one past the final
  // "]", so adjacent embeds share a boundary.
  EXPECT_EQ(spans[0].start, 1u);
  EXPECT_EQ(spans[0].end, 1u + embed("|lbl|w=1").size());
  EXPECT_EQ(spans[1].tail, "");
  EXPECT_EQ(spans[1].start, spans[0].end);
  EXPECT_EQ(spans[1].end, text.size());
  // The tail may span lines and hold "[" and "|".
  const std::string multi = embed("|a\n[b|c");
  ASSERT_EQ(extract_att_embed_spans(multi).size(), 1u);
  EXPECT_EQ(extract_att_embed_spans(multi)[0].tail, "a\n[b|c");
}

// Spans as a plain scan finds them: a labelled candidate closes at the first
// "]" after its "|", which must be doubled.
std::vector<std::pair<std::size_t, std::size_t>> plain_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::string_view open = "![[att:";
  for (std::size_t j = text.find(open); j != std::string_view::npos; j = text.find(open, j + 1)) {
    // after is the offset just past the id; at least two more bytes must follow for any closing.
    const std::size_t after = j + open.size() + 64;
    // A candidate with too little room or an id that is not lowercase hex is skipped, and the next
    // search starts one byte after its "!".
    if (after + 1 >= text.size() || text.substr(j + open.size(), 64).find_first_not_of("0123456789abcdef") !=
                                        std::string_view::npos)
      continue;
    std::size_t end = 0;
    if (text[after] == ']' && text[after + 1] == ']') end = after + 2;
    // A labelled candidate takes the first "]" after its "|". If no second "]" follows it, the
    // candidate fails even when "]]" comes later, as in "|a]b]]".
    const std::size_t close = text[after] == '|' ? text.find(']', after + 1) : std::string_view::npos;
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ']') end = close + 2;
    if (end == 0) continue;
    out.emplace_back(j, end);
    // Setting j to end - 1 makes the next find start at end, so nothing is matched inside a found
    // span.
    j = end - 1;
  }
  return out;
}

TEST(EmbedSpans, UnclosedCandidatesAreScannedOnce) {
  // Texts of candidates, closings and noise in every order: the same spans as a plain scan.
  const std::vector<std::string> pieces = {"![[att:" + kId + "|", "]", "]]", "x|", embed("|l"), "!["};
  // A fixed seed gives the same 2000 texts of up to 12 pieces on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(0, 12)(rng); k > 0; --k)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const EmbedSpan& s : extract_att_embed_spans(text)) found.emplace_back(s.start, s.end);
    ASSERT_EQ(found, plain_spans(text)) << text;
  }
  // A note of 8 MiB of candidates that one lone "]" fails, then an embed:
  // each candidate used to search up to that "]" again (minutes, not
  // milliseconds).
  const std::string unit = "![[att:" + kOtherId + "|";
  // Each 72-byte unit is a candidate whose first "]" is the lone one near the end, so about
  // 116,509 candidates all fail on it. A scan that searched up to that "]" again for each
  // candidate would take quadratic time.
  std::string hostile;
  while (hostile.size() < (8u << 20)) hostile += unit;
  // The final embed begins after the "]" and "x" appended next, hence the + 2.
  const std::size_t last = hostile.size() + 2;
  hostile += "]x" + embed("|last");
  const auto spans = extract_att_embed_spans(hostile);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, last);
  EXPECT_EQ(spans[0].end, hostile.size());
}

TEST(EmbedRewrite, EmptyMapCopiesTextUnchanged) {
  const std::string text = "see " + embed("|p|w=1") + " end";
  // With an empty map no id has a final name, so every embed is copied as written.
  EXPECT_EQ(rewrite(text, {}), text);
  EXPECT_EQ(rewrite("", {}), "");
}

}  // namespace
}  // namespace kova::format
