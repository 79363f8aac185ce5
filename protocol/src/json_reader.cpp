#include "json_reader.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "prefs_string.hpp"

namespace kova::protocol::json {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class JsonParser {
 public:
  JsonParser(std::string_view text, const JsonGrammar& grammar) noexcept
      : text_(text), grammar_(grammar) {}

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  // open: arrays and objects enclosing this value.
  [[nodiscard]] std::expected<JsonValue, JsonReadError> value(std::size_t open) {
    skip_space();
    if (pos_ == text_.size()) return fail();
    JsonValue v;
    switch (text_[pos_]) {
      case '"': {
        v.kind = JsonValue::Kind::String;
        const auto end = detail::decode_string(text_, pos_, v.string);
        if (!end) return fail();
        pos_ = *end;
        return v;
      }
      case '[': return array(open);
      case '{': return object(open);
      case 't':
      case 'f':
      case 'n':
        if (literal("true")) {
          v.kind = JsonValue::Kind::Boolean;
          v.boolean = true;
        } else if (literal("false")) {
          v.kind = JsonValue::Kind::Boolean;
        } else if (!literal("null")) {
          return fail();
        }
        return v;
      default: return number();
    }
  }

 private:
  static std::unexpected<JsonReadError> fail() noexcept {
    return std::unexpected(JsonReadError::Syntax);
  }

  void skip_space() noexcept {
    if (!grammar_.white_space) return;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Consumes c after white space where the grammar allows it.
  [[nodiscard]] bool consume(char c) noexcept {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  [[nodiscard]] bool literal(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Digits up to limit; a fraction or exponent right after them is an error,
  // not the end of the number.
  [[nodiscard]] std::optional<std::uint64_t> digits(std::uint64_t limit) noexcept {
    if (pos_ == text_.size() || !is_digit(text_[pos_])) return std::nullopt;
    if (!grammar_.leading_zeros && text_[pos_] == '0' && pos_ + 1 < text_.size() &&
        is_digit(text_[pos_ + 1])) {
      return std::nullopt;  // "012" is not a number of this grammar
    }
    std::uint64_t magnitude = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (magnitude > (limit - digit) / 10) return std::nullopt;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return std::nullopt;
    }
    return magnitude;
  }

  [[nodiscard]] std::expected<JsonValue, JsonReadError> number() noexcept {
    JsonValue v;
    if (!grammar_.negative_numbers) {
      const auto n = digits(std::numeric_limits<std::uint64_t>::max());
      if (!n) return fail();
      v.kind = JsonValue::Kind::Unsigned;
      v.unsigned_integer = *n;
      return v;
    }
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    const auto magnitude = digits(limit);
    if (!magnitude) return fail();
    v.kind = JsonValue::Kind::Integer;
    // -2^63 has no positive counterpart; negate in unsigned arithmetic.
    v.integer = static_cast<std::int64_t>(negative ? ~*magnitude + 1 : *magnitude);
    return v;
  }

  [[nodiscard]] std::expected<JsonValue, JsonReadError> array(std::size_t open) {
    if (open == grammar_.max_open) return std::unexpected(JsonReadError::TooDeep);
    ++pos_;
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    if (consume(']')) return v;
    do {
      auto element = value(open + 1);
      if (!element) return element;
      v.array.push_back(std::move(*element));
    } while (consume(','));
    if (!consume(']')) return fail();
    return v;
  }

  [[nodiscard]] std::expected<JsonValue, JsonReadError> object(std::size_t open) {
    if (open == grammar_.max_open) return std::unexpected(JsonReadError::TooDeep);
    ++pos_;
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    if (consume('}')) return v;
    do {
      skip_space();
      JsonMember member;
      const auto end = detail::decode_string(text_, pos_, member.key);
      if (!end) return fail();
      pos_ = *end;
      if (!consume(':')) return fail();
      auto element = value(open + 1);
      if (!element) return element;
      member.value = std::move(*element);
      v.object.push_back(std::move(member));
    } while (consume(','));
    if (!consume('}')) return fail();
    return v;
  }

  std::string_view text_;
  const JsonGrammar& grammar_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (const JsonMember& member : object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::expected<ParsedValue, JsonReadError> parse_value(std::string_view text,
                                                      const JsonGrammar& grammar) {
  JsonParser parser(text, grammar);
  auto v = parser.value(0);
  if (!v) return std::unexpected(v.error());
  return ParsedValue{std::move(*v), parser.position()};
}

}  // namespace kova::protocol::json
