// Both note blob decoders: stages, their order, their events, and bindings.

#include <gtest/gtest.h>

#include <functional>

#include "diag_capture.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/legacy_note_blob.hpp"
#include "kova/protocol/crdt_note_blob.hpp"
#include "kova/testing/item_blobs.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using testing::NoteBlobFormat;
using Bytes = std::vector<std::uint8_t>;

struct Vault {
  std::array<std::uint8_t, 32> items_key = testing::random_array<32>();
  ItemsKeyId items_key_id = testing::random_array<16>();
  NoteId note_id = testing::random_array<16>();
};

// Runs the decoder of the format; the plaintext when it opens.
std::optional<Bytes> decode(NoteBlobFormat format, std::span<const std::uint8_t> blob,
                            const NoteId& note_id, std::span<const std::uint8_t, 32> items_key,
                            const ItemsKeyId& items_key_id) {
  if (format == NoteBlobFormat::Markdown) {
    auto note = decode_legacy_note_blob(blob, note_id, items_key, items_key_id);
    if (!note) return std::nullopt;
    return test::vec(note->plaintext.span());
  }
  auto doc = decode_crdt_note_blob(blob, note_id, items_key, items_key_id);
  if (!doc) return std::nullopt;
  return test::vec(doc->span());
}

std::optional<Bytes> decode(NoteBlobFormat format, std::span<const std::uint8_t> blob, const Vault& v) {
  return decode(format, blob, v.note_id, v.items_key, v.items_key_id);
}

const char* format_name(NoteBlobFormat f) { return f == NoteBlobFormat::Markdown ? "KV01" : "NC05"; }

TEST(NoteBlob, OpensAndReportsTheHeader) {
  const Vault v;
  const Bytes text = test::text_bytes("# Title\n\nbody\n");
  const Bytes blob = testing::seal_note_blob(NoteBlobFormat::Markdown, v.items_key, v.items_key_id,
                                             v.note_id, text);
  test::DiagCapture diag;
  const auto note = decode_legacy_note_blob(blob, v.note_id, v.items_key, v.items_key_id);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(test::vec(note->plaintext.span()), text);
  EXPECT_EQ(test::vec(note->header), Bytes(blob.begin(), blob.begin() + 112));
  EXPECT_EQ(note->note_id, v.note_id);
  EXPECT_TRUE(diag.events().empty());
}

TEST(NoteBlob, EmptyContentOpensToEmptyText) {
  const Vault v;
  for (auto format : {NoteBlobFormat::Markdown, NoteBlobFormat::Crdt}) {
    const Bytes blob = testing::seal_note_blob(format, v.items_key, v.items_key_id, v.note_id, {});
    ASSERT_EQ(blob.size(), 172u);
    const auto opened = decode(format, blob, v);
    ASSERT_TRUE(opened.has_value()) << format_name(format);
    EXPECT_TRUE(opened->empty());
  }
}

Bytes edited(Bytes b, const std::function<void(Bytes&)>& f) {
  f(b);
  return b;
}

TEST(NoteBlob, FailureStagesAndTheirEvents) {
  const Vault v;
  Vault other_ids = v;
  other_ids.items_key_id[15] ^= 1;
  Vault other_note = v;
  other_note.note_id[0] ^= 1;
  Vault other_key = v;
  other_key.items_key[31] ^= 1;

  for (auto format : {NoteBlobFormat::Markdown, NoteBlobFormat::Crdt}) {
    SCOPED_TRACE(format_name(format));
    const Bytes good = testing::seal_note_blob(format, v.items_key, v.items_key_id, v.note_id,
                                               test::text_bytes("some note text"));
    const struct {
      const char* name;
      Bytes blob;
      const Vault& vault;
      const char* stage;
    } cases[] = {
        {"3 bytes", Bytes(good.begin(), good.begin() + 3), v, "Parse"},
        {"139 bytes", Bytes(good.begin(), good.begin() + 139), v, "Parse"},
        {"one byte appended", edited(good, [](Bytes& b) { b.push_back(0); }), v, "Parse"},
        {"one byte missing", edited(good, [](Bytes& b) { b.pop_back(); }), v, "Parse"},
        {"magic", edited(good, [](Bytes& b) { b[0] = 'X'; }), v, "Parse"},
        {"version", edited(good, [](Bytes& b) { b[4] ^= 3; }), v, "Parse"},
        {"reserved byte", edited(good, [](Bytes& b) { b[5] = 1; }), v, "Parse"},
        {"sealed key length 63", edited(good, [](Bytes& b) { b[47] = 63; }), v, "Parse"},
        {"L = 31", edited(good, [](Bytes& b) { common::store_u32be(b.data() + 136, 31); }), v,
         "Parse"},
        {"L = 16,777,249",
         edited(good, [](Bytes& b) { common::store_u32be(b.data() + 136, 16'777'249); }), v,
         "Parse"},
        {"layout beats items key id", edited(good, [](Bytes& b) { b[5] = 1; }), other_ids, "Parse"},
        {"other items key id", good, other_ids, "ItemsKeyIdMismatch"},
        {"items key id beats the sealed key", edited(good, [](Bytes& b) { b[60] ^= 1; }),
         other_ids, "ItemsKeyIdMismatch"},
        {"other note id", good, other_note, "OuterAead"},
        {"other items key", good, other_key, "OuterAead"},
        {"sealed key flipped", edited(good, [](Bytes& b) { b[48] ^= 1; }), v, "OuterAead"},
        {"key nonce flipped", edited(good, [](Bytes& b) { b[22] ^= 1; }), v, "OuterAead"},
        {"last content byte flipped", edited(good, [](Bytes& b) { b.back() ^= 1; }), v,
         "InnerAead"},
        {"content nonce flipped", edited(good, [](Bytes& b) { b[112] ^= 1; }), v, "InnerAead"},
    };
    const std::string target = format == NoteBlobFormat::Markdown ? "protocol::blob"
                                                              : "protocol::crdt_note_blob";
    const std::string message = format == NoteBlobFormat::Markdown ? "decode_note failed"
                                                               : "decode_crdt_note_blob failed";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::DiagCapture diag;
      EXPECT_FALSE(decode(format, c.blob, c.vault).has_value());
      ASSERT_EQ(diag.events().size(), 1u);
      const auto& e = diag.events()[0];
      EXPECT_EQ(e.level, common::diag::Level::Debug);
      EXPECT_EQ(e.target, target);
      EXPECT_EQ(e.message, message);
      EXPECT_EQ(e.stage, c.stage);
    }
  }
}

TEST(NoteBlob, EachDecoderTakesOnlyItsOwnFormat) {
  const Vault v;
  const Bytes nc05 = testing::seal_note_blob(NoteBlobFormat::Crdt, v.items_key, v.items_key_id,
                                             v.note_id, test::text_bytes("doc"));
  const Bytes kv01 = testing::seal_note_blob(NoteBlobFormat::Markdown, v.items_key, v.items_key_id,
                                             v.note_id, test::text_bytes("doc"));
  const struct {
    const char* name;
    NoteBlobFormat decoder;
    Bytes blob;
  } cases[] = {
      {"NC05 read as legacy", NoteBlobFormat::Markdown, nc05},
      {"NC05 relabelled KV01, version 2", NoteBlobFormat::Markdown,
       edited(nc05, [](Bytes& b) { std::copy_n("KV01", 4, b.begin()); })},
      {"NC05 with version 1", NoteBlobFormat::Crdt, edited(nc05, [](Bytes& b) { b[4] = 1; })},
      {"KV01 read as CRDT", NoteBlobFormat::Crdt, kv01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DiagCapture diag;
    EXPECT_FALSE(decode(c.decoder, c.blob, v).has_value());
    EXPECT_EQ(diag.only_stage(), "Parse");
  }
  // Relabelled fully, a blob meets the other format's contexts and fails to open.
  test::DiagCapture diag;
  EXPECT_FALSE(decode(NoteBlobFormat::Markdown,
                      edited(nc05, [](Bytes& b) { std::copy_n("KV01", 4, b.begin()); b[4] = 1; }), v));
  EXPECT_EQ(diag.only_stage(), "OuterAead");
}

// No single-byte change and no truncation of a valid blob opens.
TEST(NoteBlob, EveryFlippedByteAndEveryTruncationFails) {
  const Vault v;
  for (auto format : {NoteBlobFormat::Markdown, NoteBlobFormat::Crdt}) {
    SCOPED_TRACE(format_name(format));
    Bytes blob = testing::seal_note_blob(format, v.items_key, v.items_key_id, v.note_id,
                                         test::text_bytes("flip me"));
    ASSERT_TRUE(decode(format, blob, v).has_value());
    test::DiagCapture diag;  // keeps events out of the way and exercises the emit path
    for (std::size_t i = 0; i < blob.size(); ++i) {
      blob[i] ^= 0x01;
      EXPECT_FALSE(decode(format, blob, v).has_value()) << "byte " << i;
      blob[i] ^= 0x01;
    }
    for (std::size_t n = 0; n < blob.size(); ++n) {
      EXPECT_FALSE(decode(format, std::span(blob).first(n), v).has_value()) << "length " << n;
    }
    EXPECT_EQ(diag.events().size(), 2 * blob.size());
  }
}

}  // namespace
}  // namespace kova::protocol
