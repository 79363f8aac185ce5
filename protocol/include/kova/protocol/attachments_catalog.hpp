#pragma once
// The attachments catalog: every attachment id mapped to its metadata, decoded
// from the compact JSON object sealed in "vault.attachments".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

// One catalog entry, fields named by their JSON keys. The texts are plaintext
// from the vault, kept in wiping strings.
struct AttachmentMeta {
  common::WipingString filename;
  common::WipingString content_type;
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t version = 0;

  friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};

// Attachment id (as written in the JSON) to its metadata; nothing depends on order.
// The ids are any JSON strings a writer chose: keyed, so they cannot share a slot.
using AttachmentsCatalog =
    std::unordered_map<std::string, AttachmentMeta, common::TextHash, common::TextEq>;

namespace attachments_catalog {

// Arrays and objects nested inside one skipped value; deeper input is
// rejected so that hostile plaintext cannot exhaust the stack.
inline constexpr std::size_t kMaxSkipDepth = 128;

// Decodes the catalog plaintext, which must match the compact grammar exactly
// (no white space anywhere). Any deviation, a duplicate attachment id or an
// entry without filename, content_type, size or created_at gives Malformed.
[[nodiscard]] std::expected<AttachmentsCatalog, EnvelopeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext);

// Opens vault.attachments as the given profile's envelope and decodes it; the
// plaintext is wiped whatever the outcome.
[[nodiscard]] std::expected<AttachmentsCatalog, EnvelopeError>
decode_attachments_catalog_versioned(const FormatProfile& profile,
                                     std::span<const std::uint8_t, 32> subkey,
                                     const AccountHash& account_hash,
                                     std::span<const std::uint8_t> file);

}  // namespace attachments_catalog
}  // namespace kova::protocol
