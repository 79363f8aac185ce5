// Exported names: the sanitized component and the de-duplication key. The first
// byte picks the length cap (the default, or a small one that forces cuts).

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/format/export_naming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  if (size == 0) return 0;
  const std::size_t max_bytes =
      data[0] >= 0x80 ? format::kMaxComponentBytes : std::size_t{8} + data[0] % 64;
  const std::string_view raw = fuzz::as_text(data + 1, size - 1);
  constexpr std::string_view kFallback = "Untitled";

  const std::string name = format::sanitize_export_component(raw, kFallback, max_bytes);
  fuzz::check(!name.empty(), "empty name");
  fuzz::check(name.size() <= max_bytes, "name longer than its cap");
  fuzz::check(name.find('/') == std::string::npos, "name holds a separator");
  fuzz::check(name.find('\0') == std::string::npos, "name holds a NUL byte");
  fuzz::check(name.back() != '.' && name.back() != ' ', "name ends in a dot or space");
  fuzz::check(name != "." && name != "..", "name is a directory link");
  const bool raw_utf8 = common::is_valid_utf8(raw);
  if (raw_utf8) fuzz::check(common::is_valid_utf8(name), "valid UTF-8 in, invalid out");
  const format::DedupKey key = format::export_dedup_key(raw);
  if (raw_utf8) fuzz::check(common::is_valid_utf8(key), "dedup key of valid UTF-8 is invalid");
  return 0;
}
