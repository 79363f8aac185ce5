/*
 * Tests decoding of sealed attachment blobs in both format versions. The blobs are made by
 * testing::seal_attachment_blob and opened with decode_attachment_blob, decode_attachment_blob_as
 * or open_attachment_blob_in_place, while a DiagCapture records diagnostic events. In version 1,
 * each failure emits one event naming the stage that rejected the blob; in version 2, failures
 * emit none. The tests rely on a big-endian content length at offset 136, with the content
 * starting at offset 140.
 */
#include "kova/protocol/attachment_blob.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "diag_capture.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/testing/item_blobs.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Random keys and ids for each instance. A copy with one field changed serves as the wrong opener.
struct Attachment {
  std::array<std::uint8_t, 32> items_key = testing::random_array<32>();
  ItemsKeyId items_key_id = testing::random_array<16>();
  AttachmentId id = testing::random_array<32>();
  std::string content_type = "image/png";
};

std::optional<common::SecureBuffer> decode(std::span<const std::uint8_t> blob, const Attachment& a) {
  return decode_attachment_blob(blob, a.id, a.content_type, a.items_key, a.items_key_id);
}

Bytes seal(FormatVersion version, const Attachment& a, std::span<const std::uint8_t> content) {
  return testing::seal_attachment_blob(version, a.items_key, a.items_key_id, a.id, a.content_type,
                                       content);
}

// Takes the blob by value, so each case edits its own copy.
Bytes edited(Bytes b, const std::function<void(Bytes&)>& f) {
  f(b);
  return b;
}

TEST(AttachmentBlob, BothVersionsReturnTheSealedBytesUnchanged) {
  const Attachment a;
  // A deflate-looking payload stays as sealed: nothing is decompressed.
  const Bytes content = {0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27};
  for (auto version : {FormatVersion::V1, FormatVersion::V2}) {
    test::DiagCapture diag;
    const auto opened = decode(seal(version, a, content), a);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(test::vec(opened->span()), content);
    const auto empty = decode(seal(version, a, {}), a);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(diag.events().empty());
  }
}

TEST(AttachmentBlob, Version1StagesAndEvents) {
  const Attachment a;
  const Bytes good = seal(FormatVersion::V1, a, test::text_bytes("attachment bytes"));
  Attachment other_id = a;
  other_id.id[31] ^= 1;
  Attachment other_ikid = a;
  other_ikid.items_key_id[0] ^= 1;
  Attachment upper_case = a;
  upper_case.content_type = "image/PNG";
  Attachment overlong = a;
  // Too long for a u16 length prefix. The decoder reports InnerAead here instead of aborting the
  // way the context builder does.
  overlong.content_type.assign(65'536, 'x');
  // The stages run in order: layout errors give Parse, then the items key id is checked, then the
  // outer AEAD (which depends on the attachment id), then the inner AEAD (bound to the exact
  // content type). 67,108,897 is one past the largest length the next test shows passing.
  const struct {
    const char* name;
    Bytes blob;
    const Attachment& attachment;
    const char* stage;
  } cases[] = {
      {"3 bytes", Bytes{'K', 'V', 'A'}, a, "Parse"},
      {"one trailing byte", edited(good, [](Bytes& b) { b.push_back(0); }), a, "Parse"},
      {"version 2 byte under KVA1", edited(good, [](Bytes& b) { b[4] = 2; }), a, "Parse"},
      {"L = 67,108,897",
       edited(good, [](Bytes& b) { common::store_u32be(b.data() + 136, 67'108'897); }), a, "Parse"},
      {"other items key id", good, other_ikid, "ItemsKeyIdMismatch"},
      {"other attachment id", good, other_id, "OuterAead"},
      {"content type differs in case", good, upper_case, "InnerAead"},
      {"content type too long to bind", good, overlong, "InnerAead"},
      {"content flipped", edited(good, [](Bytes& b) { b[140] ^= 1; }), a, "InnerAead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DiagCapture diag;
    EXPECT_FALSE(decode(c.blob, c.attachment).has_value());
    ASSERT_EQ(diag.events().size(), 1u);
    EXPECT_EQ(diag.events()[0].target, "protocol::attachment_blob");
    EXPECT_EQ(diag.events()[0].message, "decode_attachment_blob failed");
    EXPECT_EQ(diag.events()[0].stage, c.stage);
  }
}

TEST(AttachmentBlob, LargestDeclaredLengthPassesTheLayoutCheck) {
  const Attachment a;
  Bytes blob = seal(FormatVersion::V1, a, {});
  // 67,108,896 (64 MiB plus 32) is the largest length the layout accepts. The blob is grown with
  // zero bytes to match it.
  common::store_u32be(blob.data() + 136, 67'108'896);
  blob.resize(140 + 67'108'896);
  test::DiagCapture diag;
  EXPECT_FALSE(decode(blob, a).has_value());
  // Past the layout and the id, the sealed key is still valid; the garbage content is not.
  EXPECT_EQ(diag.only_stage(), "InnerAead");
}

TEST(AttachmentBlob, Version2FailsWithoutEvents) {
  const Attachment a;
  const Bytes good = seal(FormatVersion::V2, a, test::text_bytes("v2 bytes"));
  Attachment upper_case = a;
  upper_case.content_type = "IMAGE/png";
  Attachment overlong = a;
  // 70,000 bytes cannot be length-prefixed with a u16.
  overlong.content_type.assign(70'000, 'y');
  Attachment other_ikid = a;
  other_ikid.items_key_id[3] ^= 1;
  const struct {
    const char* name;
    Bytes blob;
    const Attachment& attachment;
  } cases[] = {
      {"100 bytes", Bytes(good.begin(), good.begin() + 100), a},
      {"version byte 1", edited(good, [](Bytes& b) { b[4] = 1; }), a},
      {"trailing byte", edited(good, [](Bytes& b) { b.push_back(7); }), a},
      {"other items key id", good, other_ikid},
      {"content type case", good, upper_case},
      {"content type too long", good, overlong},
      {"tag flipped", edited(good, [](Bytes& b) { b.back() ^= 0x80; }), a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DiagCapture diag;
    EXPECT_FALSE(decode(c.blob, c.attachment).has_value());
    // The explicit-version entry point rejects the same inputs, also without events.
    EXPECT_FALSE(decode_attachment_blob_as(kFormatV2, c.blob, c.attachment.id,
                                           c.attachment.content_type, c.attachment.items_key,
                                           c.attachment.items_key_id)
                     .has_value());
    EXPECT_TRUE(diag.events().empty());
  }
  // Opened as version 2, a version-1 blob fails.
  EXPECT_FALSE(decode_attachment_blob_as(kFormatV2, seal(FormatVersion::V1, a, {}), a.id,
                                         a.content_type, a.items_key, a.items_key_id));
}

TEST(AttachmentBlob, OpeningInPlaceAgreesWithDecoding) {
  const Attachment a;
  const Bytes content = test::text_bytes("opened where it lies");
  for (auto version : {FormatVersion::V1, FormatVersion::V2}) {
    SCOPED_TRACE(static_cast<int>(version));
    const Bytes good = seal(version, a, content);
    auto buffer = common::SecureBuffer::copy_of(good);
    const auto opened =
        open_attachment_blob_in_place(buffer, a.id, a.content_type, a.items_key, a.items_key_id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(test::vec(*opened), content);
    // The plaintext comes back as a view into the buffer at content offset 140.
    EXPECT_EQ(opened->data(), buffer.data() + 140);

    // A failure leaves the blob as it was and reports like the decoder.
    const Bytes bad = edited(good, [](Bytes& b) { b[150] ^= 1; });
    auto bad_buffer = common::SecureBuffer::copy_of(bad);
    test::DiagCapture diag;
    EXPECT_FALSE(open_attachment_blob_in_place(bad_buffer, a.id, a.content_type, a.items_key,
                                               a.items_key_id));
    // The failed open left every byte of the buffer as it was.
    EXPECT_EQ(test::vec(bad_buffer.span()), bad);
    if (version == FormatVersion::V1) {
      EXPECT_EQ(diag.only_stage(), "InnerAead");
    } else {
      EXPECT_TRUE(diag.events().empty());
    }
  }
}

TEST(AttachmentBlob, EveryFlippedByteAndEveryTruncationFails) {
  const Attachment a;
  for (auto version : {FormatVersion::V1, FormatVersion::V2}) {
    Bytes blob = seal(version, a, test::text_bytes("flip"));
    ASSERT_TRUE(decode(blob, a).has_value());
    test::DiagCapture diag;
    for (std::size_t i = 0; i < blob.size(); ++i) {
      // XOR with 0x10 changes each position in turn, header and tag included, and is undone before
      // the next one.
      blob[i] ^= 0x10;
      EXPECT_FALSE(decode(blob, a).has_value()) << "byte " << i;
      blob[i] ^= 0x10;
    }
    for (std::size_t n = 0; n < blob.size(); ++n) {
      // Every proper prefix fails, the empty one included.
      EXPECT_FALSE(decode(std::span(blob).first(n), a).has_value()) << "length " << n;
    }
  }
}

}  // namespace
}  // namespace kova::protocol
