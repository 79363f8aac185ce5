// The singleton envelope of both kinds under a fixed subkey; what opens goes on
// to the decoder of its kind, as when a vault is exported.

#include "fuzz_support.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> file(data, size);
  if (auto prefs = protocol::open_singleton_blob_any(protocol::kPrefsBlob, fuzz::kSingletonSubkey,
                                                     fuzz::kAccountHash, file)) {
    (void)protocol::prefs::canonical_json_decode(prefs->span());
  }
  if (auto catalog = protocol::open_singleton_blob_any(
          protocol::kAttachmentsCatalogBlob, fuzz::kSingletonSubkey, fuzz::kAccountHash, file)) {
    (void)protocol::attachments_catalog::canonical_json_decode(catalog->span());
  }
  return 0;
}
