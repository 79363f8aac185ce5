// Attachment embeds: the recogniser's spans and both kinds of rewriting.

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/format/embed_span.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<format::EmbedSpan> spans = format::extract_att_embed_spans(text);

  format::AssignedAttachments assigned;
  std::size_t previous_end = 0;
  for (const format::EmbedSpan& span : spans) {
    fuzz::check(span.start >= previous_end && span.start < span.end && span.end <= size,
                "spans out of order or out of the text");
    const std::string_view whole = text.substr(span.start, span.end - span.start);
    fuzz::check(whole.starts_with("![[att:") && whole.ends_with("]]"), "span is not an embed");
    fuzz::check(span.id.size() == 64 && span.id.find_first_not_of("0123456789abcdef") ==
                                            std::string_view::npos,
                "embed id is not 64 lower-case hex digits");
    fuzz::check(span.tail.find("]]") == std::string_view::npos, "tail holds the closing brackets");
    previous_end = span.end;
    if (assigned.size() % 2 == 0) assigned.emplace(std::string(span.id), "photo.png");
    else assigned.emplace(std::string(span.id), "scan (2).pdf");
  }

  const common::SecureBuffer unchanged = format::rewrite_embeds_to_final_names(text, spans, {});
  fuzz::check(unchanged.view() == text, "rewriting without names changed the text");

  const common::SecureBuffer rewritten = format::rewrite_embeds_to_final_names(text, spans, assigned);
  if (common::is_valid_utf8(text)) {
    fuzz::check(common::is_valid_utf8(rewritten.view()), "rewriting broke UTF-8");
  }
  return 0;
}
