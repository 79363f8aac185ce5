#pragma once
// Operating-system errors as values, and the one rule that classifies them.

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::common {

// The four-way class of an I/O failure. The names are also diagnostic values.
enum class IoFailureKind : std::uint8_t { PermissionDenied, NotFound, NoSpace, Other };

[[nodiscard]] std::string_view io_failure_kind_name(IoFailureKind kind) noexcept;

// Failures that carry no operating-system error number.
enum class IoErrorKind : std::uint8_t {
  Os,             // see errno_value
  WriteZero,      // a write accepted no bytes
  UnexpectedEof,  // a file ended before the bytes it was expected to hold
  AlreadyExists,  // a final name was taken before anything was written
  InvalidData,    // bytes that are not what the reader needs (e.g. not UTF-8)
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  int errno_value = 0;         // set only for IoErrorKind::Os
  std::string_view detail{};   // fixed text for the other kinds; empty for Os

  [[nodiscard]] static IoError from_errno(int e) noexcept { return {IoErrorKind::Os, e, {}}; }
  [[nodiscard]] static IoError last() noexcept;  // from the current errno
  [[nodiscard]] static IoError write_zero() noexcept {
    return {IoErrorKind::WriteZero, 0, "failed to write whole buffer"};
  }
  [[nodiscard]] static IoError unexpected_eof() noexcept {
    return {IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"};
  }
  [[nodiscard]] static IoError already_exists(std::string_view text) noexcept {
    return {IoErrorKind::AlreadyExists, 0, text};
  }
  [[nodiscard]] bool is_not_found() const noexcept;
  [[nodiscard]] bool is_already_exists() const noexcept;
};

// errno first (EPERM/EACCES, ENOENT, ENOSPC), then the portable kind.
[[nodiscard]] IoFailureKind classify(const IoError& error) noexcept;

// "{description} (os error {n})" for an errno, the fixed text otherwise.
[[nodiscard]] std::string describe(const IoError& error);

}  // namespace kova::common
