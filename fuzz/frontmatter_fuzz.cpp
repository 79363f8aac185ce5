// Front matter: the block reader, plain scalars and strict timestamps.

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/format/notes/frontmatter.hpp"

namespace {

void check_time(const std::optional<kova::format::notes::TimePoint>& time) {
  if (!time) return;
  kova::fuzz::check(time->seconds >= 0, "timestamp before the epoch");
  kova::fuzz::check(time->nanos < 1'000'000'000, "nanoseconds out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  using namespace kova::format::notes;
  const std::string_view text = fuzz::as_text(data, size);
  const auto block = scan_frontmatter(text);
  if (block) {
    fuzz::check(block->data() >= text.data() && block->data() + block->size() <= text.data() + size,
                "front matter is not a slice of the text");
  }
  // The readers also get the whole text, so that lines need no fences to be tried.
  for (const std::string_view fm : {block.value_or(std::string_view{}), text}) {
    if (auto title = fm_scalar(fm, "title:")) {
      fuzz::check(!title->empty(), "empty title");
      fuzz::check(title->data() >= fm.data() && title->data() + title->size() <= fm.data() + fm.size(),
                  "title is not a slice of the front matter");
      fuzz::check(!common::is_valid_utf8(fm) || common::is_valid_utf8(*title),
                  "title of UTF-8 text is not UTF-8");
    }
    check_time(fm_rfc3339_field_in(fm, "updated:"));
    check_time(fm_rfc3339_field_in(fm, "trashed:"));
  }
  return 0;
}
