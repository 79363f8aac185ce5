// Attachment blobs ("KVA1", "KVA5") under a fixed items key, attachment id and
// content type, opened both into a fresh buffer and in place.

#include <algorithm>

#include "fuzz_support.hpp"
#include "kova/protocol/attachment_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> blob(data, size);
  const auto content = protocol::decode_attachment_blob(blob, fuzz::kAttachmentId, fuzz::kContentType,
                                                        fuzz::kItemsKey, fuzz::kItemsKeyId);
  if (content) fuzz::check(content->size() < size, "attachment content longer than its blob");
  (void)protocol::decode_attachment_blob_as(protocol::kFormatV2, blob, fuzz::kAttachmentId,
                                            fuzz::kContentType, fuzz::kItemsKey, fuzz::kItemsKeyId);

  auto buffer = common::SecureBuffer::copy_of(blob);
  const auto in_place = protocol::open_attachment_blob_in_place(
      buffer, fuzz::kAttachmentId, fuzz::kContentType, fuzz::kItemsKey, fuzz::kItemsKeyId);
  fuzz::check(in_place.has_value() == content.has_value(), "in-place opening disagrees");
  if (in_place) {
    fuzz::check(std::ranges::equal(*in_place, content->span()), "in-place plaintext differs");
  } else {
    fuzz::check(std::ranges::equal(buffer.span(), blob), "a failed in-place opening changed the blob");
  }
  return 0;
}
