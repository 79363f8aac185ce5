#include "kova/format/notes/crdt_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/common/fs.hpp"

namespace kova::format::notes::crdt_decode {
namespace {

std::vector<std::uint8_t> corpus_file(const std::string& name) {
  return common::read_file(std::string(KOVA_SOURCE_DIR) + "/automerge/tests/fixtures/corpus/" +
                           name + ".automerge")
      .value();
}

TEST(CrdtDecode, ReturnsTheTextObjectAtKeyText) {
  struct Case {
    const char* file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shape-reassigned", "second"},
      {"shape-empty-text", ""},
      {"shape-conflict", "from b"},  // the greater op id wins the key
      // Blocks read as U+FFFC; marks add nothing.
      {"shape-blocks-marks", "one\xEF\xBF\xBC two"},
  };
  for (const auto& c : cases) {
    auto text = decode_note(corpus_file(c.file));
    ASSERT_TRUE(text.has_value()) << c.file;
    EXPECT_EQ(std::string(text->view()), c.want) << c.file;
  }
}

TEST(CrdtDecode, NothingWithoutATextObject) {
  for (const char* file : {"shape-missing", "shape-empty-doc", "shape-deleted", "shape-number",
                           "shape-float", "shape-plain-string", "shape-null", "shape-counter",
                           "shape-text-then-scalar"})
    EXPECT_FALSE(decode_note(corpus_file(file)).has_value()) << file;
}

TEST(CrdtDecode, NothingFromBytesThatDoNotLoad) {
  auto bytes = corpus_file("shape-reassigned");
  bytes.back() ^= 0x01;
  EXPECT_FALSE(decode_note(bytes).has_value());
  const std::vector<std::uint8_t> markdown = {'#', ' ', 'h', 'i'};
  EXPECT_FALSE(decode_note(markdown).has_value());
}

}  // namespace
}  // namespace kova::format::notes::crdt_decode
