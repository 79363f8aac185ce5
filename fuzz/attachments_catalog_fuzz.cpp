// The attachments catalog's compact JSON decoder.

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/protocol/attachments_catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  auto catalog = protocol::attachments_catalog::canonical_json_decode({data, size});
  if (!catalog) return 0;
  for (const auto& [id, meta] : *catalog) {
    // Every decoded string comes from a JSON string with its escapes resolved.
    fuzz::check(common::is_valid_utf8(id), "attachment id is not UTF-8");
    fuzz::check(common::is_valid_utf8(meta.filename), "filename is not UTF-8");
    fuzz::check(common::is_valid_utf8(meta.content_type), "content type is not UTF-8");
  }
  return 0;
}
