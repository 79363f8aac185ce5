// The two sealed singleton documents: the preferences and the attachments
// catalog, each an envelope around its own strict JSON form.

#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/prefs.hpp"

namespace kova::protocol {

namespace prefs {

std::expected<PrefsView, EnvelopeError> decode_prefs_blob(
    std::span<const std::uint8_t, 32> prefs_key, const AccountHash& account_hash,
    std::span<const std::uint8_t> file) {
  auto plain = open_singleton_blob_any(kPrefsBlob, prefs_key, account_hash, file);
  if (!plain) return std::unexpected(plain.error());
  return canonical_json_decode(plain->span());
}

}  // namespace prefs

namespace attachments_catalog {

std::expected<AttachmentsCatalog, EnvelopeError> decode_attachments_catalog_versioned(
    const FormatProfile& profile, std::span<const std::uint8_t, 32> subkey,
    const AccountHash& account_hash, std::span<const std::uint8_t> file) {
  auto plain = open_singleton_blob(kAttachmentsCatalogBlob, profile, subkey, account_hash, file);
  if (!plain) return std::unexpected(plain.error());
  return canonical_json_decode(plain->span());
}

}  // namespace attachments_catalog
}  // namespace kova::protocol
