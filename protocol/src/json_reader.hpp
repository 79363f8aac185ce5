#pragma once
// The one general JSON reader of this layer, behind the attachments catalog,
// the preference record lists, the preferences' maps and string lists and the
// walk over the preferences' top-level members: one value read into a tree,
// or a document read a piece at a time. Strings follow prefs_string.hpp's
// grammar everywhere. The documents differ on purpose, and each difference is an
// option of the grammar:
//   - the catalog is read exactly as its writer emits it: no white space, and
//     numbers unsigned with no leading zero, up to 2^64 - 1;
//   - the record lists allow white space between tokens, and numbers with an
//     optional "-" and leading zeros, in the signed 64-bit range;
//   - the preferences' maps and lists have no white space, and unsigned
//     numbers that may carry leading zeros;
//   - the preferences' top level, only walked past to find members by key,
//     allows white space, with the maps' numbers.
// A fraction or an exponent is an error in all of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/secure_buffer.hpp"

namespace kova::protocol::json {

struct JsonGrammar {
  bool white_space;       // ' ', '\t', '\n', '\r' between tokens
  bool negative_numbers;  // "-" allowed: numbers are signed 64-bit (Kind::Integer);
                          // otherwise digits only, unsigned 64-bit (Kind::Unsigned)
  bool leading_zeros;     // "007" reads as 7; otherwise only "0" itself starts with 0
  std::size_t max_open;   // arrays and objects open at once, the outermost included
};

enum class JsonReadError : std::uint8_t {
  Syntax,   // not JSON of the grammar
  TooDeep,  // more than max_open arrays/objects open at once
};

struct JsonMember;

// One parsed value. Strings are kept in wiping buffers because a record list
// may carry secrets (extension pairing tokens).
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  common::SecureBuffer string;
  std::vector<JsonValue> array;
  std::vector<JsonMember> object;  // document order; repeated keys kept

  // The first member named key, or nullptr (also for non-objects).
  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;
};

// Keys are plaintext too (the preferences' maps are keyed by folder names).
struct JsonMember {
  common::WipingString key;
  JsonValue value;
};

struct ParsedValue {
  JsonValue value;
  std::size_t consumed;  // bytes read, leading white space included
};

// Reads one value from the start of text (white space may precede it when the
// grammar allows it); whatever follows the value is left to the caller.
[[nodiscard]] std::expected<ParsedValue, JsonReadError> parse_value(std::string_view text,
                                                                    const JsonGrammar& grammar);

// The same grammar read a piece at a time, for a document too large to hold as
// a tree (the catalog may be 17 MiB of anyone's writing): an object member by
// member, and the values that do not matter checked and dropped as they go by.
class JsonCursor {
 public:
  JsonCursor(std::string_view text, const JsonGrammar& grammar) noexcept
      : text_(text), grammar_(grammar) {}

  // Bytes read so far.
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  // One whole value as a tree.
  [[nodiscard]] std::expected<JsonValue, JsonReadError> value() { return read(Keep::All); }
  // One value kept only if it is not an array or object: those are checked
  // and come back empty, with their kind.
  [[nodiscard]] std::expected<JsonValue, JsonReadError> scalar() { return read(Keep::Scalars); }
  // One whole value checked against the grammar, nothing kept.
  [[nodiscard]] std::expected<void, JsonReadError> skip();
  // Reads an object, calling on_member(key) for each member with the cursor on
  // the member's value, which on_member reads or skips; an error it returns
  // ends the read.
  template <class OnMember>
  [[nodiscard]] std::expected<void, JsonReadError> members(OnMember&& on_member);
  // Walks the members of an object's body (the text between its braces), the
  // cursor on a member or on the comma before one, to the first member whose
  // key is written exactly as `written` (its quotes, escapes and the colon
  // after it, byte for byte), and leaves the cursor on that member's value.
  // False at the end of the body or where the members stop being JSON of the
  // grammar: the walk goes no further than it can read.
  [[nodiscard]] bool find_member(std::string_view written);

 private:
  enum class Keep : std::uint8_t { All, Scalars, Nothing };
  [[nodiscard]] std::expected<JsonValue, JsonReadError> read(Keep keep);
  [[nodiscard]] std::expected<JsonValue, JsonReadError> number() noexcept;
  [[nodiscard]] std::expected<JsonValue, JsonReadError> array(Keep keep);
  [[nodiscard]] std::expected<JsonValue, JsonReadError> object(Keep keep);
  // Consumes c, one more array or object open; TooDeep past the grammar's limit.
  [[nodiscard]] std::expected<void, JsonReadError> open(char c);
  [[nodiscard]] std::expected<void, JsonReadError> key(common::WipingString& out);
  [[nodiscard]] std::optional<std::uint64_t> digits(std::uint64_t limit) noexcept;
  [[nodiscard]] bool consume(char c) noexcept;
  [[nodiscard]] bool literal(std::string_view word) noexcept;
  void skip_space() noexcept;

  std::string_view text_;
  const JsonGrammar& grammar_;
  std::size_t pos_ = 0;
  std::size_t open_ = 0;  // arrays and objects open around the cursor
};

template <class OnMember>
std::expected<void, JsonReadError> JsonCursor::members(OnMember&& on_member) {
  if (auto r = open('{'); !r) return r;
  common::WipingString name;
  if (!consume('}')) {
    do {
      if (auto r = key(name); !r) return r;
      if (auto r = on_member(std::string_view(name)); !r) return r;
    } while (consume(','));
    if (!consume('}')) return std::unexpected(JsonReadError::Syntax);
  }
  --open_;
  return {};
}

}  // namespace kova::protocol::json
