// The preferences document decoder.

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/protocol/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  auto view = protocol::prefs::canonical_json_decode({data, size});
  if (!view) return 0;
  // The only member the export uses: folder names become directories.
  for (const auto& folder : view->deliberate_folders) {
    fuzz::check(common::is_valid_utf8(folder), "deliberate folder is not UTF-8");
  }
  return 0;
}
