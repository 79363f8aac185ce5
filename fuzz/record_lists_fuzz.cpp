// The three record lists of the preferences document, each on the same text.

#include "fuzz_support.hpp"
#include "kova/protocol/color_group.hpp"
#include "kova/protocol/paired_extension.hpp"
#include "kova/protocol/saved_view.hpp"

namespace {

template <class List>
void check_consumed(const List& list, std::size_t size) {
  if (list) kova::fuzz::check(list->consumed >= 2 && list->consumed <= size, "consumed out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::string_view text = fuzz::as_text(data, size);
  check_consumed(protocol::parse_saved_views_array(text), size);
  check_consumed(protocol::parse_color_groups_array(text), size);
  check_consumed(protocol::parse_paired_extensions_array(text), size);
  return 0;
}
