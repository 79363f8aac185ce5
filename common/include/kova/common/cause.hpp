#pragma once
// Why a failure happened, for the user's reason line. Every layer keeps its
// own small enum of failure kinds and carries one of these beside it: what
// was being done, and what went wrong there (the operating system's error, a
// fixed finding such as a refusal, or a value found where the format wanted
// another). Nothing in a cause is ever read from a vault or a container: it
// names fixed fields, offsets, sizes, byte values and paths the user typed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/common/io_error.hpp"

namespace kova::common {

// A value found where the format wanted another: the field's fixed name, and
// where known its offset in the input and the value read there.
struct Found {
  std::string_view field;               // fixed text, e.g. "member_count"
  std::optional<std::uint64_t> offset;  // bytes from the start of the input
  std::optional<std::uint64_t> value;   // as read
  bool byte = false;                    // value is one byte, shown in hex
  std::optional<std::uint64_t> expected{};  // what the rest of the input calls for
};

// Empty when nothing is known beyond the failure's own line. Copies share
// one immutable record, so an error carrying a cause stays cheap to pass up.
class Cause {
 public:
  Cause() = default;
  // what: "reading vault.meta", "creating /home/me/out"; may be empty.
  [[nodiscard]] static Cause io(std::string what, const IoError& error);
  // finding: fixed text, e.g. "a symbolic link, not followed".
  [[nodiscard]] static Cause finding(std::string what, std::string_view finding);
  [[nodiscard]] static Cause found(std::string what, const Found& found);

  [[nodiscard]] explicit operator bool() const noexcept { return record_ != nullptr; }
  // The operating system's error, when that is the cause.
  [[nodiscard]] const IoError* io_error() const noexcept;
  [[nodiscard]] std::string_view what() const noexcept;
  // The same cause met while doing outer: what becomes "{outer} ({what})"
  // ("{outer}" alone when what is empty). An empty cause stays empty.
  [[nodiscard]] Cause within(std::string_view outer) const;

  friend std::string describe(const Cause& cause);

 private:
  struct Record;
  explicit Cause(std::shared_ptr<const Record> record) noexcept : record_(std::move(record)) {}
  std::shared_ptr<const Record> record_;
};

// "{what}: {the error, the finding, or '{field} at offset {n} is {value}, expected {e}'}",
// without "{what}: " when what is empty; "" for an empty cause.
[[nodiscard]] std::string describe(const Cause& cause);

}  // namespace kova::common
