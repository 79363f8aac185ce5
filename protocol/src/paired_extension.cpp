#include "kova/protocol/paired_extension.hpp"

#include <utility>

#include "saved_view_json.hpp"

namespace kova::protocol {

namespace {

using json::JsonValue;

std::expected<PairedExtension, RecordListError> convert_extension(const JsonValue& object) {
  PairedExtension extension;
  auto id = json::req_string(object, "extension_id");
  if (!id) return std::unexpected(id.error());
  extension.extension_id = std::move(*id);

  // Copied buffer to buffer so the token never passes through a std::string.
  auto token = json::req(object, "token_value");
  if (!token) return std::unexpected(token.error());
  if ((*token)->kind != JsonValue::Kind::String) {
    return std::unexpected(RecordListError::InvalidKind);
  }
  extension.token_value = common::SecureBuffer::copy_of((*token)->string.span());

  auto revoked = json::req_bool(object, "revoked");
  if (!revoked) return std::unexpected(revoked.error());
  extension.revoked = *revoked;

  if (const JsonValue* paired_at = object.find("paired_at")) {
    if (paired_at->kind != JsonValue::Kind::Integer) {
      return std::unexpected(RecordListError::InvalidKind);
    }
    extension.paired_at = paired_at->integer;
  }
  return extension;
}

}  // namespace

std::expected<RecordList<PairedExtension>, RecordListError> parse_paired_extensions_array(
    std::string_view text) {
  return json::parse_record_list<PairedExtension>(text, convert_extension);
}

}  // namespace kova::protocol
