#include "saved_view_json.hpp"

namespace kova::protocol::json {

std::expected<const JsonValue*, RecordListError> req(const JsonValue& object,
                                                     std::string_view key) {
  const JsonValue* v = object.find(key);
  if (v == nullptr) return std::unexpected(RecordListError::MissingMember);
  return v;
}

std::expected<common::WipingString, RecordListError> req_string(const JsonValue& object,
                                                                std::string_view key) {
  auto v = req(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != JsonValue::Kind::String) return std::unexpected(RecordListError::InvalidKind);
  return common::WipingString((*v)->string.view());
}

std::expected<std::optional<common::WipingString>, RecordListError> opt_string(
    const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  if (v == nullptr) return std::optional<common::WipingString>();
  if (v->kind != JsonValue::Kind::String) return std::unexpected(RecordListError::InvalidKind);
  return std::optional<common::WipingString>(std::in_place, v->string.view());
}

std::expected<bool, RecordListError> req_bool(const JsonValue& object, std::string_view key) {
  auto v = req(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != JsonValue::Kind::Boolean) return std::unexpected(RecordListError::InvalidKind);
  return (*v)->boolean;
}

}  // namespace kova::protocol::json
