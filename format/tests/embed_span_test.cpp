#include "kova/format/embed_span.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::format {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherId(64, 'f');

std::string embed(std::string_view inside) { return "![[att:" + kId + std::string(inside) + "]]"; }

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
  const AssignedAttachments assigned{{kId, "photo (1).png"}};
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.text, assigned), c.expected) << c.text;
}

TEST(EmbedSpans, FieldsAreSlicesOfTheText) {
  const std::string text = "x" + embed("|lbl|w=1") + embed("");
  const auto spans = extract_att_embed_spans(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].id, kId);
  EXPECT_EQ(spans[0].tail, "lbl|w=1");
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

TEST(EmbedRewrite, EmptyMapCopiesTextUnchanged) {
  const std::string text = "see " + embed("|p|w=1") + " end";
  EXPECT_EQ(rewrite(text, {}), text);
  EXPECT_EQ(rewrite("", {}), "");
}

}  // namespace
}  // namespace kova::format
