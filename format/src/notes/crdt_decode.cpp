#include "kova/format/notes/crdt_decode.hpp"

#include <variant>

#include "kova/automerge/document.hpp"

namespace kova::format::notes::crdt_decode {

std::optional<common::SecureBuffer> decode_note(std::span<const std::uint8_t> document) {
  auto doc = automerge::Document::load(document);
  if (!doc) return std::nullopt;
  auto value = doc->get_root("text");
  if (!value) return std::nullopt;
  // Only the object reference is kept; a scalar names no object to read.
  // A list or map there is no text, however it would print.
  const auto* object = std::get_if<automerge::ObjectRef>(&*value);
  if (object == nullptr || object->type != automerge::ObjectType::Text) return std::nullopt;
  auto text = doc->text(*object);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kova::format::notes::crdt_decode
