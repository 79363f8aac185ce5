// The fast path for text objects against the general reader alone: every
// document, saved whole or damaged behind a valid checksum, yields the same
// text or the same refusal either way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "doc_builder.hpp"
#include "kova/automerge/document.hpp"
#include "loader.hpp"

namespace kova::automerge {
namespace {

using detail::ReadPath;
using detail::Reader;

// Everything a caller can read, as one string.
std::string outcome(std::span<const std::uint8_t> bytes, ReadPath path, bool* fast = nullptr) {
  auto doc = Reader::load(bytes, path);
  if (!doc) return "refused: " + std::string(describe(doc.error().kind));
  if (fast != nullptr) *fast = Reader::read_fast(*doc);
  std::string out;
  const auto text_of = [&](ObjectRef object) {
    auto text = doc->text(object);
    out += text ? "text " + std::string(text->view()) : "too long";
  };
  if (auto value = doc->get_root("text"); !value) {
    out += "no text; ";
  } else if (const auto* object = std::get_if<ObjectRef>(&*value)) {
    out += "object " + std::to_string(object->index) + ": ";
    text_of(*object);
    out += "; ";
  } else {
    out += "scalar; ";
  }
  text_of(Document::root());
  return out;
}

struct Tally {
  std::size_t documents = 0, fast = 0;
};

void expect_same(std::span<const std::uint8_t> bytes, const std::string& name, Tally& tally) {
  bool fast = false;
  const std::string either = outcome(bytes, ReadPath::FastWhereItFits, &fast);
  EXPECT_EQ(either, outcome(bytes, ReadPath::General)) << name;
  ++tally.documents;
  tally.fast += fast ? 1 : 0;
}

std::vector<std::filesystem::path> documents_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() != ".tsv") out.push_back(entry.path());
  return out;
}

TEST(ReadPaths, EveryCorpusDocumentReadsTheSameEitherWay) {
  Tally tally;
  std::vector<std::filesystem::path> dirs = {
      testing::corpus_dir(), testing::writers_dir(),
      std::string(KOVA_SOURCE_DIR) + "/fuzz/corpus/automerge"};
  // Benchmark pools (bench/note_pool.mjs) too, when named: dirs split by ':'.
  if (const char* pools = std::getenv("KOVA_AUTOMERGE_POOLS")) {
    for (std::string rest = pools; !rest.empty();) {
      const auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    for (const auto& file : documents_in(dir)) {
      const auto bytes = common::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      expect_same(*bytes, file.string(), tally);
    }
  }
  // Both paths are exercised: most saved notes take the fast one.
  EXPECT_GT(tally.fast, 30u);
  EXPECT_LT(tally.fast, tally.documents);
}

TEST(ReadPaths, AlteredDocumentsReadTheSameEitherWay) {
  // Each body byte of small documents saved whole, changed behind a valid
  // checksum: refusals, other texts, and shapes the fast path leaves alone.
  Tally tally;
  for (const auto& c : testing::load_corpus()) {
    if (c.bytes.size() >= 3000 || c.bytes.size() < 10 || c.bytes[8] != 0) continue;
    std::size_t at = 9, len = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t x = c.bytes[at++];
      len |= std::size_t{x & 0x7fu} << shift;
      if ((x & 0x80) == 0) break;
    }
    if (at + len != c.bytes.size()) continue;  // more than one chunk
    for (std::size_t i = 0; i < len; ++i) {
      for (std::uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xff}) {
        testing::Bytes body(c.bytes.begin() + static_cast<std::ptrdiff_t>(at), c.bytes.end());
        body[i] ^= mask;
        const testing::Bytes bytes = testing::chunk(0, body);
        expect_same(bytes, c.name + " byte " + std::to_string(i), tally);
      }
    }
  }
  EXPECT_GT(tally.fast, 100u);
  EXPECT_LT(tally.fast, tally.documents);
}

}  // namespace
}  // namespace kova::automerge
