#pragma once
// The context-bound AEAD that opens every sealed value of a vault, and the
// builders of the contexts (associated data) that bind each value to its
// purpose, format version and owner.
//
// A sealed value is ciphertext followed by a 32-byte tag: SHA-256 over key,
// nonce, context length (32-bit big-endian), context and the RFC 8439
// Poly1305 tag of XChaCha20-Poly1305. The Poly1305 tag itself is never stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kSealedTagSize = 32;
// Block 0 of the key stream yields the one-time key; content uses blocks 1..2^32-1.
inline constexpr std::uint64_t kMaxSealedPlaintext = (std::uint64_t{1} << 32) * 64 - 64;
inline constexpr std::uint64_t kMaxContextSize = 0xFFFF'FFFFull;

// Verifies the tag in constant time before any plaintext exists; the buffer is
// allocated only after it matches. Every value that does not open is Decrypt,
// whatever the cause; libcrypto short of memory throws std::bad_alloc, as
// running out of memory does anywhere.
[[nodiscard]] ProtocolResult<common::SecureBuffer> aead_open_ctx(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> context);

// aead_open_ctx without an allocation: the plaintext overwrites the front of
// `sealed` and the returned span points at it there. `sealed` is unchanged when
// the tag does not match; the caller owns the wiping of that memory.
[[nodiscard]] ProtocolResult<std::span<std::uint8_t>> aead_open_in_place(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
    std::span<std::uint8_t> sealed, std::span<const std::uint8_t> context);
// aead_open_ctx whose plaintext must be exactly 32 bytes (a wrapped key); Decrypt otherwise.
[[nodiscard]] ProtocolResult<common::Key32> open_key32(std::span<const std::uint8_t, 32> key,
                                                       std::span<const std::uint8_t, 24> nonce,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> context);

using Context = std::vector<std::uint8_t>;

// Appends a 16-bit big-endian length and the bytes; more than 65,535 bytes is
// a fatal internal fault, so callers bound untrusted values first.
void append_length_prefixed(Context& out, std::span<const std::uint8_t> bytes);

// Every builder begins with the profile's context prefix, so a value sealed
// for one format version never opens for another.
// Root key wraps (37 bytes each).
[[nodiscard]] Context aad_password_wrap(const FormatProfile& profile, const KdfParams& params);
[[nodiscard]] Context aad_recovery_wrap(const FormatProfile& profile, const KdfParams& params);
// Items key under the items-key wrap key (27 bytes).
[[nodiscard]] Context aad_items_key_wrap(const FormatProfile& profile, const ItemsKeyId& items_key_id);
// Group key under the group-key wrap key (51 bytes).
[[nodiscard]] Context aad_group_key_wrap(const FormatProfile& profile, std::uint64_t epoch,
                                         const AccountHash& account_hash);
// A note's item key under the items key (43 bytes).
[[nodiscard]] Context aad_note_item_key_wrap(const FormatProfile& profile,
                                             const ItemsKeyId& items_key_id, const NoteId& note_id);
// A note's content under its item key (58 bytes, media type "text/markdown").
[[nodiscard]] Context aad_note_content_encrypt(const FormatProfile& profile,
                                               const ItemsKeyId& items_key_id, const NoteId& note_id);
// The sealed body of a singleton blob envelope (29 + name length bytes).
[[nodiscard]] Context aad_singleton_blob(const FormatProfile& profile, std::string_view name,
                                         const AccountHash& account_hash);
// An attachment's key under the items key (59 bytes).
[[nodiscard]] Context aad_wrap_attachment_key(const FormatProfile& profile,
                                              const ItemsKeyId& items_key_id,
                                              const AttachmentId& attachment_id);
// An attachment's content under its key (61 + content type length bytes).
[[nodiscard]] Context aad_encrypt_attachment(const FormatProfile& profile,
                                             const ItemsKeyId& items_key_id,
                                             const AttachmentId& attachment_id,
                                             std::string_view content_type);

}  // namespace kova::protocol
