// Attachment blobs ("KVA1", "KVA5") under a fixed items key, attachment id and content type.

#include "fuzz_support.hpp"
#include "kova/protocol/attachment_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> blob(data, size);
  if (auto content = protocol::decode_attachment_blob(blob, fuzz::kAttachmentId, fuzz::kContentType,
                                                      fuzz::kItemsKey, fuzz::kItemsKeyId)) {
    fuzz::check(content->size() < size, "attachment content longer than its blob");
  }
  (void)protocol::decode_attachment_blob_v0_2(blob, fuzz::kAttachmentId, fuzz::kContentType,
                                              fuzz::kItemsKey, fuzz::kItemsKeyId);
  return 0;
}
