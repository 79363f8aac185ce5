#include "kova/protocol/attachments_catalog.hpp"

#include <string_view>
#include <utility>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/text.hpp"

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
  [[nodiscard]] std::optional<std::uint32_t> hex4() noexcept;

  std::span<const std::uint8_t> text_;
  std::size_t pos_ = 0;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::uint32_t> Parser::hex4() noexcept {
  if (text_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = text_[pos_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

std::optional<std::string> Parser::parse_string() {
  if (!consume('"')) return std::nullopt;
  std::string out;
  while (!at_end()) {
    const std::uint8_t c = text_[pos_++];
    if (c == '"') {
      if (!common::is_valid_utf8(std::string_view(out))) return std::nullopt;
      return out;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (at_end()) return std::nullopt;
    switch (text_[pos_++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto cp = hex4();
        // No surrogate pairs: a UTF-16 half on its own names no character.
        if (!cp || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, *cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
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

enum class Field : std::uint8_t { Filename, ContentType, Size, CreatedAt, UpdatedAt, DeletedAt, Version, Other };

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
        case Field::Size: meta.size = *number; has_size = true; break;
        case Field::CreatedAt: meta.created_at = *number; has_created = true; break;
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
