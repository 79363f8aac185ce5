#pragma once
// One row per vault format version. Everything that tells two versions apart
// is data in its row: the magics of vault.meta, note, attachment and singleton
// blobs, the key-derivation labels and the context prefix. The row is chosen
// once, from vault.meta's magic, and carried by the unlocked vault; item
// blobs, which carry their own magic, choose their row the same way. Magic
// bytes are compared nowhere else.
//
// Adding a version: a FormatProfile row, its vault.meta layout rows, an entry
// in kFormatProfiles and, if its contexts are laid out differently, their
// builders in aead_contexts.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kContextPrefixSize = 11;

enum class NoteEncoding : std::uint8_t { Markdown, Crdt };

struct FormatProfile {
  FormatVersion version;
  // Every context begins with this prefix: "kova.v0.N|" and the version byte.
  std::array<std::uint8_t, kContextPrefixSize> context_prefix;
  // The key-derivation variant: Argon2id over the credential with a salt
  // built from one of these 28-byte labels.
  std::string_view password_salt_label;
  std::string_view recovery_salt_label;
  // HKDF info strings: subkeys are subkey_prefix ‖ label.
  std::string_view subkey_prefix;
  std::string_view items_key_wrap_info;
  std::string_view group_key_wrap_info;  // empty when the version has no group vaults
  // Note and attachment blobs: the magic, and byte 4 of their header.
  std::uint8_t blob_version;
  std::string_view note_magic;
  NoteEncoding note_encoding;
  std::string_view attachment_magic;
  bool attachment_failure_event;  // whether a failed attachment emits its debug event
  // Singleton blob envelopes.
  std::string_view prefs_magic;
  std::string_view catalog_magic;
};

inline constexpr FormatProfile kFormatV1{
    .version = FormatVersion::V1,
    .context_prefix = {'k', 'o', 'v', 'a', '.', 'v', '0', '.', '1', '|', 0x01},
    .password_salt_label = "kova.v0.1 argon2id-password|",
    .recovery_salt_label = "kova.v0.1 argon2id-recovery|",
    .subkey_prefix = "kova.v0.1 ",
    .items_key_wrap_info = "kova.v0.1 itemsKey-wrap",
    .group_key_wrap_info = "",
    .blob_version = 0x01,
    .note_magic = "KV01",
    .note_encoding = NoteEncoding::Markdown,
    .attachment_magic = "KVA1",
    .attachment_failure_event = true,
    .prefs_magic = "KVP1",
    .catalog_magic = "KVC1",
};

inline constexpr FormatProfile kFormatV2{
    .version = FormatVersion::V2,
    .context_prefix = {'k', 'o', 'v', 'a', '.', 'v', '0', '.', '2', '|', 0x02},
    .password_salt_label = "kova.v0.2 argon2id-password|",
    .recovery_salt_label = "kova.v0.2 argon2id-recovery|",
    .subkey_prefix = "kova.v0.2 ",
    .items_key_wrap_info = "kova.v0.2 itemsKey-wrap",
    .group_key_wrap_info = "kova.v0.2 group-key-wrap",
    .blob_version = 0x02,
    .note_magic = "NC05",
    .note_encoding = NoteEncoding::Crdt,
    .attachment_magic = "KVA5",
    .attachment_failure_event = false,
    .prefs_magic = "KVP5",
    .catalog_magic = "KVC5",
};

inline constexpr std::array<const FormatProfile*, 2> kFormatProfiles{&kFormatV1, &kFormatV2};

// The layouts of vault.meta. Each begins with the base block; what follows it
// is told by the shape.
enum class VaultLayout : std::uint8_t { V1, V2, V2Group };

enum class MetaShape : std::uint8_t {
  BaseOnly,    // exactly the base block, flags 0
  Extensions,  // the base block, then the extensions the flags select
  Group,       // the base block, then the group block, flags 0
};

struct MetaLayout {
  VaultLayout layout;
  std::string_view magic;
  std::uint8_t layout_version;  // byte 4
  MetaShape shape;
  const FormatProfile* profile;
};

inline constexpr std::array<MetaLayout, 3> kMetaLayouts{{
    {VaultLayout::V1, "KVV1", 1, MetaShape::BaseOnly, &kFormatV1},
    {VaultLayout::V2, "NTV5", 2, MetaShape::Extensions, &kFormatV2},
    {VaultLayout::V2Group, "NTV6", 2, MetaShape::Group, &kFormatV2},
}};

[[nodiscard]] const FormatProfile& profile_of(FormatVersion version) noexcept;
[[nodiscard]] const MetaLayout& meta_layout(VaultLayout layout) noexcept;

// Whether bytes begin with the four-byte magic.
[[nodiscard]] bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) noexcept;

// The row a file's first four bytes name, or nullptr.
[[nodiscard]] const MetaLayout* meta_layout_of(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] const FormatProfile* profile_of_note_blob(std::span<const std::uint8_t> blob) noexcept;
[[nodiscard]] const FormatProfile* profile_of_attachment_blob(
    std::span<const std::uint8_t> blob) noexcept;
// `magic` names the envelope's field of the row (FormatProfile::prefs_magic, ...).
[[nodiscard]] const FormatProfile* profile_of_envelope(
    std::string_view FormatProfile::*magic, std::span<const std::uint8_t> file) noexcept;

// How a note blob's content is encoded, by its magic; nullopt for an unknown magic.
[[nodiscard]] std::optional<NoteEncoding> note_encoding_of(std::span<const std::uint8_t> blob) noexcept;

}  // namespace kova::protocol
