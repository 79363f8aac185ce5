#include "kova/protocol/attachments_catalog.hpp"

#include <optional>
#include <string>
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

using Read = std::expected<void, json::JsonReadError>;
constexpr auto kRefused = json::JsonReadError::Syntax;

// One meta object, read member by member. Later values of a repeated field
// replace earlier ones; members of other names may hold any value, which is
// checked and dropped without being kept.
std::optional<AttachmentMeta> read_meta(json::JsonCursor& cursor) {
  AttachmentMeta meta;
  bool has_filename = false, has_content_type = false, has_size = false, has_created = false;
  const auto read = cursor.members([&](std::string_view name) -> Read {
    const Field field = field_of(name);
    if (field == Field::Other) return cursor.skip();
    auto value = cursor.scalar();
    if (!value) return std::unexpected(value.error());
    if (field == Field::Filename || field == Field::ContentType) {
      if (value->kind != JsonValue::Kind::String) return std::unexpected(kRefused);
      if (field == Field::Filename) {
        meta.filename.assign(value->string.view());
        has_filename = true;
      } else {
        meta.content_type.assign(value->string.view());
        has_content_type = true;
      }
      return {};
    }
    if (value->kind != JsonValue::Kind::Unsigned) return std::unexpected(kRefused);
    const std::uint64_t number = value->unsigned_integer;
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
    return {};
  });
  if (!read || !(has_filename && has_content_type && has_size && has_created))
    return std::nullopt;
  return meta;
}

}  // namespace

// Read as it goes, never as a whole tree: the catalog is anyone's in a shared
// vault, and a tree of 17 MiB of small values would take gigabytes.
std::expected<AttachmentsCatalog, EnvelopeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext) {
  const std::string_view text = common::as_text(plaintext);
  json::JsonCursor cursor(text, kCatalogGrammar);
  AttachmentsCatalog catalog;
  const auto read = cursor.members([&](std::string_view id) -> Read {
    auto meta = read_meta(cursor);
    if (!meta) return std::unexpected(kRefused);
    if (!catalog.try_emplace(std::string(id), std::move(*meta)).second)
      return std::unexpected(kRefused);
    return {};
  });
  if (!read || cursor.position() != text.size())
    return std::unexpected(EnvelopeError::Malformed);
  return catalog;
}

}  // namespace kova::protocol::attachments_catalog
