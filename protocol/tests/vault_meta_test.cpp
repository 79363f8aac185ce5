// Layout validation of the three vault.meta layouts.

#include "kova/protocol/vault_meta.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kova/common/byte_cursor.hpp"
#include "kova/testing/seal.hpp"

namespace kova::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A structurally valid base block; the sealed fields are random, which layout checks never look at.
Bytes base_block(std::string_view magic, std::uint8_t version, std::uint8_t flags) {
  Bytes b(kVaultMetaBaseSize);
  random_bytes(b);
  std::copy(magic.begin(), magic.end(), b.begin());
  b[4] = version;
  b[5] = flags;
  b[22] = 1;
  common::store_u32be(b.data() + 23, 8192);
  common::store_u32be(b.data() + 27, 1);
  b[31] = 1;
  b[32] = 19;
  return b;
}

Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

Bytes ntv5(std::uint8_t flags, std::size_t length) {
  return with_tail(base_block("NTV5", 2, flags), length - kVaultMetaBaseSize);
}

// Mode 2: extension, blob nonce, blob length N, N blob bytes, then the optional trailer.
Bytes ntv5_blob(std::uint8_t flags, std::uint32_t n, std::size_t extra = 0) {
  const std::size_t trailer = (flags & 0x10) ? 72 : 0;
  Bytes b = with_tail(base_block("NTV5", 2, flags), 100 + std::size_t{n} + trailer + extra);
  common::store_u32be(b.data() + 441, n);
  return b;
}

Bytes ntv6(std::uint32_t n, std::uint64_t epoch = 1, std::size_t extra = 0) {
  Bytes b = with_tail(base_block("NTV6", 2, 0), 100 + std::size_t{n} + extra);
  common::store_u64be(b.data() + 433, epoch);
  common::store_u32be(b.data() + 441, n);
  return b;
}

Bytes edit(Bytes b, const std::function<void(Bytes&)>& f) {
  f(b);
  return b;
}

TEST(VaultMetaLayouts, AcceptedAndRejectedShapes) {
  const Bytes kvv1 = base_block("KVV1", 1, 0);
  const struct {
    const char* name;
    Bytes bytes;
    bool accepted;  // by parse_vault_meta_any
  } cases[] = {
      {"KVV1", kvv1, true},
      {"KVV1 344 bytes", Bytes(kvv1.begin(), kvv1.end() - 1), false},
      {"KVV1 346 bytes", with_tail(kvv1, 1), false},
      {"KVV1 byte 4 = 2", edit(kvv1, [](Bytes& b) { b[4] = 2; }), false},
      {"KVV1 flags", edit(kvv1, [](Bytes& b) { b[5] = 1; }), false},
      {"KVV1 kdf id 2", edit(kvv1, [](Bytes& b) { b[22] = 2; }), false},
      {"KVV1 argon2 v16", edit(kvv1, [](Bytes& b) { b[32] = 16; }), false},
      {"unknown magic", edit(kvv1, [](Bytes& b) { b[0] = 'X'; }), false},
      {"3 bytes", Bytes{'K', 'V', 'V'}, false},
      {"NTV5 0x00/345", ntv5(0x00, 345), true},
      {"NTV5 0x10/417", ntv5(0x10, 417), true},
      {"NTV5 0x01/417", ntv5(0x01, 417), true},
      {"NTV5 0x11/489", ntv5(0x11, 489), true},
      {"NTV5 0x02 N=1", ntv5_blob(0x02, 1), true},
      {"NTV5 0x02 N=65536", ntv5_blob(0x02, 65'536), true},
      {"NTV5 0x12 N=10", ntv5_blob(0x12, 10), true},
      {"NTV5 0x03", ntv5(0x03, 417), false},
      {"NTV5 0x04", ntv5(0x04, 417), false},
      {"NTV5 0x08", ntv5(0x08, 417), false},
      {"NTV5 0x20", ntv5(0x20, 417), false},
      {"NTV5 0x40", ntv5(0x40, 417), false},
      {"NTV5 0x80", ntv5(0x80, 417), false},
      {"NTV5 0x01/345", ntv5(0x01, 345), false},
      {"NTV5 0x00/417", ntv5(0x00, 417), false},
      {"NTV5 0x10/489", ntv5(0x10, 489), false},
      {"NTV5 0x11/417", ntv5(0x11, 417), false},
      {"NTV5 0x10/400", ntv5(0x10, 400), false},
      {"NTV5 0x02 N=0", ntv5_blob(0x02, 0), false},
      {"NTV5 0x02 N=65537", ntv5_blob(0x02, 65'537), false},
      {"NTV5 0x02 one extra byte", ntv5_blob(0x02, 8, 1), false},
      {"NTV5 byte 4 = 1", edit(ntv5(0x00, 345), [](Bytes& b) { b[4] = 1; }), false},
      {"NTV5 argon2 v16", edit(ntv5(0x11, 489), [](Bytes& b) { b[32] = 16; }), false},
      {"NTV6 N=56", ntv6(56), true},
      {"NTV6 N=65536", ntv6(65'536), true},
      {"NTV6 flags", edit(ntv6(56), [](Bytes& b) { b[5] = 1; }), false},
      {"NTV6 kdf id 0", edit(ntv6(56), [](Bytes& b) { b[22] = 0; }), false},
      {"NTV6 base block only", base_block("NTV6", 2, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_vault_meta_any(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), ProtocolError::Malformed);
    }
  }
  // Setting the trailer flag without adding the trailer breaks the exact length.
  EXPECT_FALSE(parse_vault_meta_any(edit(ntv5_blob(0x02, 8), [](Bytes& b) { b[5] = 0x12; })));
}

TEST(VaultMetaLayouts, GroupBlockIsCheckedOnlyByTheGroupParser) {
  const struct {
    const char* name;
    Bytes bytes;
    bool accepted;  // by parse_vault_meta_group
  } cases[] = {
      {"N=56", ntv6(56), true},
      {"N=65536", ntv6(65'536), true},
      {"N=55", ntv6(55), false},
      {"N=65537", ntv6(65'537), false},
      {"zero epoch", ntv6(56, 0), false},
      {"one extra byte", ntv6(56, 1, 1), false},
      {"one byte short", edit(ntv6(56), [](Bytes& b) { b.pop_back(); }), false},
      {"byte 4 = 1", edit(ntv6(56), [](Bytes& b) { b[4] = 1; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_vault_meta_group(c.bytes).has_value(), c.accepted);
    // The base block is intact in every row, so the dispatching parser accepts all of them.
    const auto any = parse_vault_meta_any(c.bytes);
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->layout, VaultLayout::V2Group);
    EXPECT_EQ(any->format_version(), FormatVersion::V2);
  }
}

TEST(VaultMetaLayouts, FieldsAndExtensionsAreRead) {
  Bytes b = ntv5_blob(0x12, 3);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  std::copy_n("NTV5", 4, b.begin());
  b[4] = 2;
  b[5] = 0x12;
  b[22] = 1;
  common::store_u32be(b.data() + 23, 0x00010000);
  common::store_u32be(b.data() + 27, 3);
  b[31] = 4;
  b[32] = 19;
  common::store_u32be(b.data() + 441, 3);
  const auto parsed = parse_vault_meta_extended(b);
  ASSERT_TRUE(parsed.has_value());
  const VaultMeta& m = parsed->meta;
  EXPECT_EQ(m.kdf, (KdfParams{65536, 3, 4, 19}));
  EXPECT_EQ(m.account_hash[0], 6);
  EXPECT_EQ(m.password_salt[0], 33);
  EXPECT_EQ(m.recovery_salt[0], 49);
  EXPECT_EQ(m.password_wrap_nonce[0], 65);
  EXPECT_EQ(m.sealed_root_key_password[0], 89);
  EXPECT_EQ(m.recovery_wrap_nonce[0], 153);
  EXPECT_EQ(m.sealed_root_key_recovery[0], 177);
  EXPECT_EQ(m.items_key_id[0], 241);
  EXPECT_EQ(m.items_key_wrap_nonce[0], static_cast<std::uint8_t>(257));
  EXPECT_EQ(m.sealed_items_key[63], static_cast<std::uint8_t>(344));
  const MetaExtensions& x = parsed->extensions;
  ASSERT_TRUE(x.extension && x.blob && x.trailer);
  EXPECT_EQ(x.extension->nonce[0], static_cast<std::uint8_t>(345));
  EXPECT_EQ(x.extension->value[0], static_cast<std::uint8_t>(369));
  EXPECT_EQ(x.blob->nonce[0], static_cast<std::uint8_t>(417));
  EXPECT_EQ(x.blob->bytes, (Bytes{static_cast<std::uint8_t>(445), static_cast<std::uint8_t>(446),
                                  static_cast<std::uint8_t>(447)}));
  EXPECT_EQ(x.trailer->nonce[0], static_cast<std::uint8_t>(448));
  EXPECT_EQ(x.trailer->value[47], static_cast<std::uint8_t>(b.size() - 1));

  const auto plain = parse_vault_meta_extended(ntv5(0x10, 417));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->extensions.extension.has_value());
  EXPECT_TRUE(plain->extensions.trailer.has_value());
}

}  // namespace
}  // namespace kova::protocol
