#pragma once
// The one general JSON reader of this layer, behind the attachments catalog,
// the preference record lists and the preferences' maps and string lists: one
// value read into a tree. Strings follow prefs_string.hpp's grammar
// everywhere. The documents differ on purpose, and each difference is an
// option of the grammar:
//   - the catalog is read exactly as its writer emits it: no white space, and
//     numbers unsigned with no leading zero, up to 2^64 - 1;
//   - the record lists allow white space between tokens, and numbers with an
//     optional "-" and leading zeros, in the signed 64-bit range;
//   - the preferences' maps and lists have no white space, and unsigned
//     numbers that may carry leading zeros.
// A fraction or an exponent is an error in all of them.

#include <cstddef>
#include <cstdint>
#include <expected>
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

struct JsonMember {
  std::string key;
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

}  // namespace kova::protocol::json
