#include "saved_view_json.hpp"

#include <limits>
#include <utility>

#include "prefs_string.hpp"

namespace kova::protocol::json {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  // open: arrays and objects enclosing this value.
  [[nodiscard]] std::expected<JsonValue, RecordListError> value(std::size_t open) {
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
      default: {
        const auto n = integer();
        if (!n) return fail();
        v.kind = JsonValue::Kind::Integer;
        v.integer = *n;
        return v;
      }
    }
  }

 private:
  static std::unexpected<RecordListError> fail() noexcept {
    return std::unexpected(RecordListError::Syntax);
  }

  void skip_space() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Consumes c after optional white space.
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

  // An optional "-" and digits, fitting a signed 64-bit integer; a fraction
  // or exponent right after the digits is an error, not the end of the number.
  [[nodiscard]] std::optional<std::int64_t> integer() noexcept {
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == text_.size() || !is_digit(text_[pos_])) return std::nullopt;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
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
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // -2^63 has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~magnitude + 1);
  }

  [[nodiscard]] std::expected<JsonValue, RecordListError> array(std::size_t open) {
    if (open == kMaxOpen) return std::unexpected(RecordListError::TooDeep);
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

  [[nodiscard]] std::expected<JsonValue, RecordListError> object(std::size_t open) {
    if (open == kMaxOpen) return std::unexpected(RecordListError::TooDeep);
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
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (const JsonMember& member : object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::expected<ParsedValue, RecordListError> parse_value(std::string_view text) {
  JsonParser parser(text);
  auto v = parser.value(0);
  if (!v) return std::unexpected(v.error());
  return ParsedValue{std::move(*v), parser.position()};
}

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
