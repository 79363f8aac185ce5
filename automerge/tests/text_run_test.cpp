// The stored-order check of the fast path: elements inserted after the same
// one must come newest first, and each after an element on the path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_run.hpp"

namespace kova::automerge::detail {
namespace {

struct Element {
  std::uint32_t ctr, actor;
  std::uint32_t parent;  // element index, or kNone for the head
  char shown;            // 0: deleted
};

// The text, or "refused" where the stored order is not the element order.
std::string read(const std::vector<Element>& elements) {
  const std::vector<std::uint8_t> a = {0x0a}, b = {0x0b};
  const std::vector<std::span<const std::uint8_t>> actors = {a, b};
  std::string chars;
  for (const Element& e : elements) chars.push_back(e.shown);
  TextRun run(actors);
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    const auto* c = reinterpret_cast<const std::uint8_t*>(chars.data()) + i;
    if (!run.add({e.ctr, e.actor}, 10 * i + 3, e.parent, {c, 1}, e.shown != 0)) return "refused";
  }
  return std::string(run.take_text().view());
}

TEST(TextRun, TakesTheElementOrderAndRefusesAnyOther) {
  constexpr std::uint32_t head = kNone;
  const struct {
    const char* name;
    std::vector<Element> elements;
    std::string text;
  } cases[] = {
      {"typing", {{2, 0, head, 'a'}, {3, 0, 0, 'b'}, {4, 0, 1, 'c'}}, "abc"},
      {"a deletion", {{2, 0, head, 'a'}, {3, 0, 0, 0}, {4, 0, 1, 'c'}}, "ac"},
      // "ab", then x typed after a: x is newer than b, so it comes first.
      {"a cursor jump", {{2, 0, head, 'a'}, {5, 0, 0, 'x'}, {3, 0, 0, 'b'}}, "axb"},
      {"an older sibling first", {{2, 0, head, 'a'}, {3, 0, 0, 'b'}, {5, 0, 0, 'x'}}, "refused"},
      // Same counter: the actor with the greater bytes is newer.
      {"concurrent, in order", {{2, 0, head, 'a'}, {3, 1, 0, 'y'}, {3, 0, 0, 'x'}}, "ayx"},
      {"concurrent, out of order", {{2, 0, head, 'a'}, {3, 0, 0, 'x'}, {3, 1, 0, 'y'}}, "refused"},
      {"back at the head", {{3, 0, head, 'b'}, {4, 0, 0, 'c'}, {2, 0, head, 'a'}}, "bca"},
      {"two branches", {{2, 0, head, 'a'}, {5, 0, 0, 'b'}, {6, 0, 1, 'c'}, {3, 0, 0, 'd'}}, "abcd"},
      // c belongs after a, before b: a's branch was left when b came.
      {"after an element off the path", {{3, 0, head, 'a'}, {2, 0, head, 'b'}, {4, 0, 0, 'c'}},
       "refused"},
      {"after an element off the path, older", {{4, 0, head, 'a'}, {3, 0, head, 'b'}, {2, 0, 0, 'c'}},
       "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.elements), c.text) << c.name;
}

TEST(TextRun, FindsEachElementByItsPlace) {
  // Typed by actor 0 at places 3 to 6, then a jump in places, then actor 1
  // typing on with the next places, then a run taken whole.
  const std::vector<std::uint8_t> a = {0x0a}, b = {0x0b};
  const std::vector<std::span<const std::uint8_t>> actors = {a, b};
  const std::vector<std::uint8_t> chars(16, 'x');
  TextRun run(actors);
  const struct {
    OpIdRef id;
    std::uint32_t place;
  } typed[] = {{{2, 0}, 3}, {{3, 0}, 4}, {{4, 0}, 5}, {{5, 0}, 6}, {{9, 0}, 20}, {{10, 0}, 21},
               {{11, 1}, 22}, {{12, 1}, 23}};
  std::uint32_t parent = kNone;
  for (const auto& t : typed) {
    ASSERT_TRUE(run.add(t.id, t.place, parent, std::span(chars).first(1), true));
    parent = static_cast<std::uint32_t>(run.size() - 1);
  }
  run.add_run({13, 1}, 3, 24, std::span(chars).first(3));
  EXPECT_EQ(run.size(), 11u);
  EXPECT_EQ(run.last().ctr, 15u);
  EXPECT_EQ(run.last().actor, 1u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> places = {
      {0, kNone}, {3, 0}, {6, 3}, {7, kNone}, {19, kNone}, {20, 4}, {21, 5},
      {22, 6},    {23, 7}, {24, 8}, {26, 10}, {27, kNone}, {kNone - 1, kNone}};
  for (const auto& [place, element] : places) EXPECT_EQ(run.element_at(place), element) << place;
}

}  // namespace
}  // namespace kova::automerge::detail
