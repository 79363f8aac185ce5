// The Automerge reader: loading, root lookups and text reads, and the note-text
// entry that the export uses on an opened "NC05" document.

#include <variant>

#include "fuzz_support.hpp"
#include "kova/automerge/document.hpp"
#include "kova/common/text.hpp"
#include "kova/format/notes/crdt_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> bytes(data, size);
  auto doc = automerge::Document::load(bytes);
  if (doc) {
    fuzz::check(doc->text(automerge::Document::root()).has_value(), "root map has no text");
    for (const std::string_view key : {"text", "title", ""}) {
      const auto value = doc->get_root(key);
      if (!value) continue;
      if (const auto* object = std::get_if<automerge::ObjectRef>(&*value)) {
        (void)doc->text(*object);
      } else {
        const auto& scalar = std::get<automerge::Scalar>(*value);
        if (scalar.kind == automerge::ScalarKind::Str) {
          fuzz::check(common::is_valid_utf8(scalar.bytes), "string value is not UTF-8");
        }
      }
    }
  }
  if (auto text = format::notes::crdt_decode::decode_note(bytes)) {
    fuzz::check(doc.has_value(), "note text from a document that does not load");
    fuzz::check(common::is_valid_utf8(text->span()), "note text is not UTF-8");
  }
  return 0;
}
