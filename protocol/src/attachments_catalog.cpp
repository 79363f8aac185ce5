#include "kova/protocol/attachments_catalog.hpp"

#include <string_view>
#include <utility>

#include "kova/common/byte_cursor.hpp"
// The catalog's strings follow the same grammar as the preferences document's.
#include "prefs_string.hpp"

namespace kova::protocol::attachments_catalog {

namespace {

// A single forward cursor over the catalog plaintext. Every method either
// consumes exactly its construct or reports failure; callers give up on the
// first failure, so a failed method may leave the position anywhere.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> text) noexcept : text_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }

  // Consumes c when it is the next byte.
  [[nodiscard]] bool consume(std::uint8_t c) noexcept {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  [[nodiscard]] bool next_is(std::uint8_t c) const noexcept {
    return !at_end() && text_[pos_] == c;
  }

  [[nodiscard]] std::optional<std::string> parse_string();
  [[nodiscard]] std::optional<std::uint64_t> parse_uint() noexcept;
  [[nodiscard]] bool skip_value(std::size_t depth = 0);

 private:
  [[nodiscard]] bool consume_literal(std::string_view word) noexcept;

  std::span<const std::uint8_t> text_;
  std::size_t pos_ = 0;
};

std::optional<std::string> Parser::parse_string() {
  std::string out;
  const auto end = detail::decode_string(common::as_text(text_), pos_, out);
  if (!end) return std::nullopt;
  pos_ = *end;
  return out;
}

std::optional<std::uint64_t> Parser::parse_uint() noexcept {
  if (at_end() || text_[pos_] < '0' || text_[pos_] > '9') return std::nullopt;
  if (text_[pos_] == '0') {
    ++pos_;
    // "0" alone; "012" is not a number of this grammar.
    if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') return std::nullopt;
    return 0;
  }
  std::uint64_t value = 0;
  while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    const std::uint64_t digit = text_[pos_] - '0';
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos_;
  }
  return value;
}

bool Parser::consume_literal(std::string_view word) noexcept {
  if (text_.size() - pos_ < word.size()) return false;
  if (common::as_text(text_.subspan(pos_, word.size())) != word) return false;
  pos_ += word.size();
  return true;
}

bool Parser::skip_value(std::size_t depth) {
  if (at_end()) return false;
  switch (text_[pos_]) {
    case '"': return parse_string().has_value();
    case 't': return consume_literal("true");
    case 'f': return consume_literal("false");
    case 'n': return consume_literal("null");
    case '[': {
      if (depth == kMaxSkipDepth) return false;
      ++pos_;
      if (consume(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume(']');
    }
    case '{': {
      if (depth == kMaxSkipDepth) return false;
      ++pos_;
      if (consume('}')) return true;
      do {
        if (!parse_string() || !consume(':') || !skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume('}');
    }
    default: return parse_uint().has_value();
  }
}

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

// Parses one meta object, the cursor on its "{". Later values of a repeated
// field replace earlier ones.
std::optional<AttachmentMeta> parse_meta(Parser& p) {
  if (!p.consume('{') || p.next_is('}')) return std::nullopt;
  AttachmentMeta meta;
  bool has_filename = false, has_content_type = false, has_size = false, has_created = false;
  do {
    const auto name = p.parse_string();
    if (!name || !p.consume(':')) return std::nullopt;
    const Field field = field_of(*name);
    if (field == Field::Filename || field == Field::ContentType) {
      auto text = p.parse_string();
      if (!text) return std::nullopt;
      if (field == Field::Filename) {
        meta.filename = std::move(*text);
        has_filename = true;
      } else {
        meta.content_type = std::move(*text);
        has_content_type = true;
      }
    } else if (field == Field::Other) {
      if (!p.skip_value()) return std::nullopt;
    } else {
      const auto number = p.parse_uint();
      if (!number) return std::nullopt;
      switch (field) {
        case Field::Size:
          meta.size = *number;
          has_size = true;
          break;
        case Field::CreatedAt:
          meta.created_at = *number;
          has_created = true;
          break;
        case Field::UpdatedAt: meta.updated_at = *number; break;
        case Field::DeletedAt: meta.deleted_at = *number; break;
        default: meta.version = *number; break;
      }
    }
  } while (p.consume(','));
  if (!p.consume('}')) return std::nullopt;
  if (!(has_filename && has_content_type && has_size && has_created)) return std::nullopt;
  return meta;
}

std::optional<AttachmentsCatalog> parse_catalog(Parser& p) {
  if (!p.consume('{')) return std::nullopt;
  AttachmentsCatalog catalog;
  if (!p.consume('}')) {
    do {
      auto id = p.parse_string();
      if (!id || !p.consume(':')) return std::nullopt;
      auto meta = parse_meta(p);
      if (!meta) return std::nullopt;
      if (!catalog.try_emplace(std::move(*id), std::move(*meta)).second) return std::nullopt;
    } while (p.consume(','));
    if (!p.consume('}')) return std::nullopt;
  }
  if (!p.at_end()) return std::nullopt;
  return catalog;
}

}  // namespace

std::expected<AttachmentsCatalog, CatalogDecodeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext) {
  Parser parser(plaintext);
  auto catalog = parse_catalog(parser);
  if (!catalog) return std::unexpected(CatalogDecodeError::Malformed);
  return std::move(*catalog);
}

}  // namespace kova::protocol::attachments_catalog
