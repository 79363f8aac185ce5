#pragma once
// A read-only view of a collaborative document stored in the Automerge binary
// format: load a byte string (document chunks, change chunks and compressed
// change chunks, in any concatenation), look up keys of the root map, and read
// the current text of a text object.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "kova/common/secure_buffer.hpp"

namespace kova::automerge {

namespace detail {
struct Reader;
}

// The most text one document may yield, in UTF-8 bytes: a real note fits
// many times over. The loader's limits derive from it (inflated bytes at most
// twice this, at most one op per byte of it), so a document that promises
// more is refused while it is read, with work in proportion to what was read.
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

enum class LoadErrorKind : std::uint8_t {
  BadMagic,           // a chunk does not start with the format's magic bytes
  BadChecksum,        // a chunk's checksum does not match its contents
  Truncated,          // the bytes end inside a chunk or a field
  BadChunkType,       // a chunk type this reader does not know
  BadColumn,          // column metadata or column data that does not decode
  BadValue,           // a value, key or object reference that does not decode
  UnknownAction,      // an operation action this reader does not know
  DanglingReference,  // an operation names an object or element that does not exist
  MissingDependency,  // a change depends on a change that is not present
  MismatchedHeads,    // a document's heads are not those of the changes it holds
  DuplicateChange,    // two different changes claim one actor and sequence number
  BadMarkOrder,       // a mark ends before it begins, or in another object
  Inflate,            // compressed data that does not inflate
  LimitExceeded,      // more ops, changes or inflated bytes than the input can
                      // justify or the text ceiling allows, an op counter beyond
                      // 32 bits, or more than 65535 actors
};

struct LoadError {
  LoadErrorKind kind;
  std::size_t offset;  // byte offset in the input of the chunk that failed
  friend bool operator==(const LoadError&, const LoadError&) = default;
};

// One line naming the failure, without any document content.
[[nodiscard]] std::string_view describe(LoadErrorKind kind) noexcept;

enum class ObjectType : std::uint8_t { Map, List, Text, Table };

// An object of a loaded document; valid only with the Document it came from.
struct ObjectRef {
  std::uint32_t index;
  ObjectType type;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

enum class ScalarKind : std::uint8_t {
  Null, Bool, Uint, Int, F64, Str, Bytes, Counter, Timestamp, Unknown
};

// A scalar value. bytes points into the Document and lives as long as it.
struct Scalar {
  ScalarKind kind = ScalarKind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t integer = 0;  // Int, Counter (with its increments), Timestamp
  double f64 = 0.0;
  std::span<const std::uint8_t> bytes;  // Str, Bytes, and the raw bytes of Unknown
  std::uint8_t unknown_type = 0;        // the type code of an Unknown value
};

using Value = std::variant<Scalar, ObjectRef>;

enum class TextError : std::uint8_t {
  NotAnObject,  // the reference names no object of this document
  TooLong,      // the text would exceed kMaxTextBytes
};

class Document {
 public:
  // Loads and merges every chunk of bytes; fails on the first malformed chunk.
  // bytes are only read during the call: the document keeps its own copy of
  // the keys, values and actor ids it needs.
  // Changes apply in dependency order; a change that repeats one already
  // loaded is skipped; when the first chunk is a document, a change whose
  // dependencies are absent is left out, and otherwise it fails the load.
  [[nodiscard]] static std::expected<Document, LoadError> load(
      std::span<const std::uint8_t> bytes);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();  // wipes the values and keys it holds

  [[nodiscard]] static ObjectRef root() noexcept { return {0, ObjectType::Map}; }

  // The winning value at a key of the root map; nothing when absent or deleted.
  [[nodiscard]] std::optional<Value> get_root(std::string_view key) const;

  // The current text of an object: the strings of its visible elements in
  // order (for a map: of its keys in byte order), U+FFFC for any other value;
  // fails when it would exceed kMaxTextBytes.
  [[nodiscard]] std::expected<common::SecureBuffer, TextError> text(ObjectRef object) const;

  struct State;

 private:
  friend struct detail::Reader;
  explicit Document(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace kova::automerge
