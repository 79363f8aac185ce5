#include "kova/protocol/attachments_catalog.hpp"

#include <string_view>
#include <utility>

#include "json_reader.hpp"
#include "kova/common/byte_cursor.hpp"

namespace kova::protocol::attachments_catalog {

namespace {

using json::JsonValue;

// Byte for byte as the catalog's writer emits it. The two enclosing objects
// come on top of the nesting a skipped value may have.
constexpr json::JsonGrammar kCatalogGrammar{.white_space = false,
                                            .negative_numbers = false,
                                            .leading_zeros = false,
                                            .max_open = 2 + kMaxSkipDepth};

enum class Field : std::uint8_t {
  Filename,
  ContentType,
  Size,
  CreatedAt,
  UpdatedAt,
  DeletedAt,
  Version,
  Other
};

Field field_of(std::string_view name) noexcept {
  if (name == "filename") return Field::Filename;
  if (name == "content_type") return Field::ContentType;
  if (name == "size") return Field::Size;
  if (name == "created_at") return Field::CreatedAt;
  if (name == "updated_at") return Field::UpdatedAt;
  if (name == "deleted_at") return Field::DeletedAt;
  if (name == "version") return Field::Version;
  return Field::Other;
}

// One meta object. Later values of a repeated field replace earlier ones;
// members of other names may hold any value.
std::optional<AttachmentMeta> convert_meta(const JsonValue& object) {
  if (object.kind != JsonValue::Kind::Object) return std::nullopt;
  AttachmentMeta meta;
  bool has_filename = false, has_content_type = false, has_size = false, has_created = false;
  for (const auto& [name, value] : object.object) {
    const Field field = field_of(name);
    if (field == Field::Other) continue;
    if (field == Field::Filename || field == Field::ContentType) {
      if (value.kind != JsonValue::Kind::String) return std::nullopt;
      std::string text(value.string.view());
      if (field == Field::Filename) {
        meta.filename = std::move(text);
        has_filename = true;
      } else {
        meta.content_type = std::move(text);
        has_content_type = true;
      }
      continue;
    }
    if (value.kind != JsonValue::Kind::Unsigned) return std::nullopt;
    const std::uint64_t number = value.unsigned_integer;
    switch (field) {
      case Field::Size:
        meta.size = number;
        has_size = true;
        break;
      case Field::CreatedAt:
        meta.created_at = number;
        has_created = true;
        break;
      case Field::UpdatedAt: meta.updated_at = number; break;
      case Field::DeletedAt: meta.deleted_at = number; break;
      default: meta.version = number; break;
    }
  }
  if (!(has_filename && has_content_type && has_size && has_created)) return std::nullopt;
  return meta;
}

std::optional<AttachmentsCatalog> convert_catalog(const JsonValue& root) {
  if (root.kind != JsonValue::Kind::Object) return std::nullopt;
  AttachmentsCatalog catalog;
  for (const auto& [id, value] : root.object) {
    auto meta = convert_meta(value);
    if (!meta) return std::nullopt;
    if (!catalog.try_emplace(id, std::move(*meta)).second) return std::nullopt;
  }
  return catalog;
}

}  // namespace

std::expected<AttachmentsCatalog, CatalogDecodeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext) {
  const auto parsed = json::parse_value(common::as_text(plaintext), kCatalogGrammar);
  if (!parsed || parsed->consumed != plaintext.size())
    return std::unexpected(CatalogDecodeError::Malformed);
  auto catalog = convert_catalog(parsed->value);
  if (!catalog) return std::unexpected(CatalogDecodeError::Malformed);
  return std::move(*catalog);
}

}  // namespace kova::protocol::attachments_catalog
