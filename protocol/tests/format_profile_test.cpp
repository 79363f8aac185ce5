// The format profile table: the rows agree with themselves, and every magic
// leads back to exactly its own row.

#include "kova/protocol/format_profile.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kova/protocol/kdf.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

TEST(FormatProfile, RowsAreSelfConsistent) {
  for (const FormatProfile* p : kFormatProfiles) {
    SCOPED_TRACE(static_cast<int>(p->version));
    EXPECT_EQ(&profile_of(p->version), p);
    // The salt labels are read as exactly kSaltLabelSize bytes.
    EXPECT_EQ(p->password_salt_label.size(), kSaltLabelSize);
    EXPECT_EQ(p->recovery_salt_label.size(), kSaltLabelSize);
    // One version string, "kova.v0.N", in every label and the context prefix.
    const std::string_view stem = p->subkey_prefix.substr(0, p->subkey_prefix.size() - 1);
    EXPECT_EQ(p->subkey_prefix.back(), ' ');
    for (std::string_view label : {p->password_salt_label, p->recovery_salt_label,
                                   p->items_key_wrap_info, p->group_key_wrap_info}) {
      if (!label.empty()) {
        EXPECT_TRUE(label.starts_with(p->subkey_prefix)) << label;
      }
    }
    const std::string prefix(p->context_prefix.begin(), p->context_prefix.end() - 1);
    EXPECT_EQ(prefix, std::string(stem) + "|");
    EXPECT_EQ(p->context_prefix.back(), static_cast<std::uint8_t>(p->version));
  }
}

TEST(FormatProfile, EveryMagicLeadsToItsOwnRow) {
  std::set<std::string_view> seen;
  const auto unique = [&](std::string_view magic) {
    EXPECT_EQ(magic.size(), 4u) << magic;
    EXPECT_TRUE(seen.insert(magic).second) << magic << " names two things";
  };
  for (const FormatProfile* p : kFormatProfiles) {
    for (auto magic : {p->note_magic, p->attachment_magic, p->prefs_magic, p->catalog_magic}) {
      unique(magic);
    }
    EXPECT_EQ(profile_of_note_blob(test::text_bytes(p->note_magic)), p);
    EXPECT_EQ(profile_of_attachment_blob(test::text_bytes(p->attachment_magic)), p);
    EXPECT_EQ(profile_of_envelope(&FormatProfile::prefs_magic, test::text_bytes(p->prefs_magic)), p);
    EXPECT_EQ(profile_of_envelope(&FormatProfile::catalog_magic, test::text_bytes(p->catalog_magic)),
              p);
    EXPECT_EQ(note_encoding_of(test::text_bytes(p->note_magic)), p->note_encoding);
  }
  for (const MetaLayout& row : kMetaLayouts) {
    unique(row.magic);
    EXPECT_EQ(&meta_layout(row.layout), &row);
    EXPECT_EQ(meta_layout_of(test::text_bytes(row.magic)), &row);
  }
  // A magic of another kind, a cut-short magic and nothing at all name no row.
  for (std::string_view other : {"KVA1", "KV0", ""}) {
    EXPECT_EQ(profile_of_note_blob(test::text_bytes(other)), nullptr) << other;
    EXPECT_EQ(meta_layout_of(test::text_bytes(other)), nullptr) << other;
  }
  EXPECT_EQ(note_encoding_of(test::text_bytes("KVA5")), std::nullopt);
}

}  // namespace
}  // namespace kova::protocol
