#include "saved_view_json.hpp"

namespace kova::protocol::json {

std::expected<const JsonValue*, RecordListError> req(const JsonValue& object,
                                                     std::string_view key) {
  const JsonValue* v = object.find(key);
  if (v == nullptr) return std::unexpected(RecordListError::MissingMember);
  return v;
}

std::expected<std::string, RecordListError> req_string(const JsonValue& object,
                                                       std::string_view key) {
  auto v = req(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != JsonValue::Kind::String) return std::unexpected(RecordListError::InvalidKind);
  return std::string((*v)->string.view());
}

std::expected<std::optional<std::string>, RecordListError> opt_string(const JsonValue& object,
                                                                      std::string_view key) {
  const JsonValue* v = object.find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (v->kind != JsonValue::Kind::String) return std::unexpected(RecordListError::InvalidKind);
  return std::optional<std::string>(std::string(v->string.view()));
}

std::expected<bool, RecordListError> req_bool(const JsonValue& object, std::string_view key) {
  auto v = req(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != JsonValue::Kind::Boolean) return std::unexpected(RecordListError::InvalidKind);
  return (*v)->boolean;
}

}  // namespace kova::protocol::json
