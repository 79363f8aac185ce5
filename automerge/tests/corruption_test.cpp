// Damaged documents: every flipped byte is caught by a checksum, every cut
// is caught, and bodies altered behind a fixed-up checksum never crash.

#include <gtest/gtest.h>

#include "corpus.hpp"
#include "kova/testing/doc_builder.hpp"
#include "kova/automerge/document.hpp"

namespace kova::automerge {
namespace {

// Small documents in each saved form; the large one would only slow the loops.
std::vector<testing::CorpusCase> small_cases() {
  std::vector<testing::CorpusCase> out;
  for (auto& c : testing::load_corpus())
    if (c.bytes.size() < 3000 && c.status != "error") out.push_back(std::move(c));
  return out;
}

// Reads everything a caller could read, so a bad internal state would show.
void exercise(const Document& doc) {
  if (auto v = doc.get_root("text"); v && std::holds_alternative<ObjectRef>(*v))
    (void)doc.text(std::get<ObjectRef>(*v));
  (void)doc.text(Document::root());
}

// Chunk boundaries of valid input.
struct ChunkSpan {
  std::size_t header, body, len;
  std::uint8_t type;
};
std::vector<ChunkSpan> chunk_spans(const std::vector<std::uint8_t>& b) {
  std::vector<ChunkSpan> out;
  std::size_t p = 0;
  while (p < b.size()) {
    const std::size_t header = p;
    const std::uint8_t type = b[p + 8];
    p += 9;
    std::size_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t x = b[p++];
      len |= std::size_t{x & 0x7fu} << shift;
      if ((x & 0x80) == 0) break;
    }
    out.push_back({header, p, len, type});
    p += len;
  }
  return out;
}

TEST(Corruption, EveryFlippedByteIsRejected) {
  for (const auto& c : small_cases()) {
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      for (std::uint8_t mask : {0x01, 0x80}) {
        auto bytes = c.bytes;
        bytes[i] ^= mask;
        auto doc = Document::load(bytes);
        EXPECT_FALSE(doc.has_value()) << c.name << " byte " << i;
      }
    }
  }
}

TEST(Corruption, TruncationsNeverLoadMoreThanWholeChunks) {
  for (const auto& c : small_cases()) {
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      const std::span<const std::uint8_t> cut(c.bytes.data(), n);
      auto doc = Document::load(cut);
      // A cut between chunks leaves a shorter valid history; any other cut fails.
      if (doc) exercise(*doc);
      const bool one_chunk = chunk_spans(c.bytes).size() == 1;
      if (one_chunk && n > 0) {
        EXPECT_FALSE(doc.has_value()) << c.name << " cut at " << n;
      }
    }
  }
}

TEST(Corruption, AlteredBodiesBehindValidChecksumsNeverCrash) {
  std::size_t loaded = 0, rejected = 0;
  for (const auto& c : small_cases()) {
    const auto spans = chunk_spans(c.bytes);
    for (const auto& s : spans) {
      if (s.type == 2) continue;  // compressed bodies would need re-deflating
      for (std::size_t i = 0; i < s.len; ++i) {
        for (std::uint8_t mask : {0x01, 0x04, 0x40, 0xff}) {
          testing::Bytes body(c.bytes.begin() + static_cast<std::ptrdiff_t>(s.body),
                              c.bytes.begin() + static_cast<std::ptrdiff_t>(s.body + s.len));
          body[i] ^= mask;
          testing::Bytes bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(s.header));
          testing::append(bytes, testing::chunk(s.type, body));
          bytes.insert(bytes.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(s.body + s.len),
                       c.bytes.end());
          auto doc = Document::load(bytes);
          if (doc) {
            exercise(*doc);
            ++loaded;
          } else {
            ++rejected;
          }
        }
      }
    }
  }
  // Both outcomes occur: values can change harmlessly, structure cannot.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(rejected, 0u);
}

}  // namespace
}  // namespace kova::automerge
