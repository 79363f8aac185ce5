#pragma once
// The shape shared by note blobs and attachment blobs: a 140-byte header, an
// item key sealed under the items key, and content sealed under the item key.
//
//   0 magic (4)  4 version  5 reserved 0x00  6 items key id (16)  22 key nonce (24)
//   46 sealed key length, u16 = 64  48 sealed key (64)  112 content nonce (24)
//   136 sealed content length L, u32  140 sealed content (L), nothing after it

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol::detail {

inline constexpr std::size_t kTwoLayerHeaderSize = 140;

struct TwoLayerFormat {
  std::string_view magic;
  std::uint8_t version;
  std::uint32_t max_sealed_content;
};

// A profile's note or attachment blob.
[[nodiscard]] constexpr TwoLayerFormat note_format(const FormatProfile& profile) noexcept {
  return {profile.note_magic, profile.blob_version, 16'777'248};
}
[[nodiscard]] constexpr TwoLayerFormat attachment_format(const FormatProfile& profile) noexcept {
  return {profile.attachment_magic, profile.blob_version, 67'108'896};  // 64 MiB plus the tag
}

// Failure stages in check order; the names are what diagnostic events carry.
enum class BlobStage : std::uint8_t { Parse, ItemsKeyIdMismatch, OuterAead, InnerAead };
[[nodiscard]] std::string_view stage_name(BlobStage stage) noexcept;

// Header and items key id are checked before any cryptographic work. A
// content context of nullopt (a field too long to encode) fails as InnerAead.
// The item key is wiped before returning.
[[nodiscard]] std::expected<common::SecureBuffer, BlobStage> open_two_layer_blob(
    std::span<const std::uint8_t> blob, const TwoLayerFormat& format,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const Context& key_context, const std::optional<Context>& content_context);

// The same checks; the content is decrypted where it lies in `blob` and the
// returned span points at it there. The item key is wiped before returning.
[[nodiscard]] std::expected<std::span<std::uint8_t>, BlobStage> open_two_layer_blob_in_place(
    std::span<std::uint8_t> blob, const TwoLayerFormat& format,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const Context& key_context, const std::optional<Context>& content_context);

// open_two_layer_blob() for a note blob of profile, under the note's contexts.
[[nodiscard]] std::expected<common::SecureBuffer, BlobStage> open_note_blob(
    std::span<const std::uint8_t> blob, const FormatProfile& profile,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const NoteId& note_id);

}  // namespace kova::protocol::detail
