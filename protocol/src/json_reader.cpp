#include "json_reader.hpp"

#include <limits>
#include <utility>

#include "prefs_string.hpp"

namespace kova::protocol::json {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::unexpected<JsonReadError> fail() noexcept { return std::unexpected(JsonReadError::Syntax); }

}  // namespace

std::expected<void, JsonReadError> JsonCursor::skip() {
  auto v = read(Keep::Nothing);
  if (!v) return std::unexpected(v.error());
  return {};
}

// What is not kept is checked as it goes by and comes back empty, so a skipped
// array or object costs no memory however many elements it holds.
std::expected<JsonValue, JsonReadError> JsonCursor::read(Keep keep) {
  skip_space();
  if (pos_ == text_.size()) return fail();
  JsonValue v;
  switch (text_[pos_]) {
    case '"': {
      v.kind = JsonValue::Kind::String;
      const auto end = detail::decode_string(text_, pos_, v.string);
      if (!end) return fail();
      pos_ = *end;
      if (keep == Keep::Nothing) v.string = {};
      return v;
    }
    case '[': return array(keep);
    case '{': return object(keep);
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

void JsonCursor::skip_space() noexcept {
  if (!grammar_.white_space) return;
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Consumes c after white space where the grammar allows it.
bool JsonCursor::consume(char c) noexcept {
  skip_space();
  if (pos_ == text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool JsonCursor::literal(std::string_view word) noexcept {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// Digits up to limit; a fraction or exponent right after them is an error,
// not the end of the number.
std::optional<std::uint64_t> JsonCursor::digits(std::uint64_t limit) noexcept {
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

std::expected<JsonValue, JsonReadError> JsonCursor::number() noexcept {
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

std::expected<void, JsonReadError> JsonCursor::open(char c) {
  skip_space();
  if (pos_ == text_.size() || text_[pos_] != c) return fail();
  if (open_ == grammar_.max_open) return std::unexpected(JsonReadError::TooDeep);
  ++pos_;
  ++open_;
  return {};
}

std::expected<void, JsonReadError> JsonCursor::key(common::WipingString& out) {
  skip_space();
  out.clear();  // the decoder appends
  const auto end = detail::decode_string(text_, pos_, out);
  if (!end) return fail();
  pos_ = *end;
  if (!consume(':')) return fail();
  return {};
}

std::expected<JsonValue, JsonReadError> JsonCursor::array(Keep keep) {
  if (auto r = open('['); !r) return std::unexpected(r.error());
  JsonValue v;
  v.kind = JsonValue::Kind::Array;
  if (!consume(']')) {
    do {
      auto element = read(keep == Keep::All ? Keep::All : Keep::Nothing);
      if (!element) return element;
      if (keep == Keep::All) v.array.push_back(std::move(*element));
    } while (consume(','));
    if (!consume(']')) return fail();
  }
  --open_;
  return v;
}

std::expected<JsonValue, JsonReadError> JsonCursor::object(Keep keep) {
  JsonValue v;
  v.kind = JsonValue::Kind::Object;
  auto read_members = members([&](std::string_view name) -> std::expected<void, JsonReadError> {
    auto element = read(keep == Keep::All ? Keep::All : Keep::Nothing);
    if (!element) return std::unexpected(element.error());
    if (keep == Keep::All) v.object.push_back({common::WipingString(name), std::move(*element)});
    return {};
  });
  if (!read_members) return std::unexpected(read_members.error());
  return v;
}

bool JsonCursor::find_member(std::string_view written) {
  (void)consume(',');
  common::WipingString name;
  while (true) {
    skip_space();
    if (pos_ == text_.size()) return false;
    const std::size_t key_at = pos_;
    if (!key(name)) return false;
    if (text_.substr(key_at, pos_ - key_at) == written) return true;
    if (!skip() || !consume(',')) return false;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (const JsonMember& member : object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::expected<ParsedValue, JsonReadError> parse_value(std::string_view text,
                                                      const JsonGrammar& grammar) {
  JsonCursor cursor(text, grammar);
  auto v = cursor.value();
  if (!v) return std::unexpected(v.error());
  return ParsedValue{std::move(*v), cursor.position()};
}

}  // namespace kova::protocol::json
