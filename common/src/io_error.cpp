#include "kova/common/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace kova::common {

std::string_view io_failure_kind_name(IoFailureKind kind) noexcept {
  switch (kind) {
    case IoFailureKind::PermissionDenied: return "PermissionDenied";
    case IoFailureKind::NotFound: return "NotFound";
    case IoFailureKind::NoSpace: return "NoSpace";
    case IoFailureKind::Other: return "Other";
  }
  return "Other";
}

IoError IoError::last() noexcept { return from_errno(errno); }

bool IoError::is_not_found() const noexcept {
  return kind == IoErrorKind::Os && errno_value == ENOENT;
}

bool IoError::is_already_exists() const noexcept {
  return kind == IoErrorKind::AlreadyExists || (kind == IoErrorKind::Os && errno_value == EEXIST);
}

IoFailureKind classify(const IoError& error) noexcept {
  if (error.kind == IoErrorKind::Os) {
    switch (error.errno_value) {
      case EPERM:
      case EACCES: return IoFailureKind::PermissionDenied;
      case ENOENT: return IoFailureKind::NotFound;
      case ENOSPC: return IoFailureKind::NoSpace;
      default: return IoFailureKind::Other;
    }
  }
  // Without an error number only the portable kind is left.
  return error.kind == IoErrorKind::WriteZero ? IoFailureKind::NoSpace : IoFailureKind::Other;
}

namespace {

// GNU strerror_r returns the text, which may or may not be buf; the POSIX one
// (macOS, the BSDs) fills buf and returns a status.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int, const char* buf) { return buf; }

}  // namespace

std::string describe(const IoError& error) {
  if (error.kind != IoErrorKind::Os) return std::string(error.detail);
  char buf[256] = "";
  const char* text = strerror_text(strerror_r(error.errno_value, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(error.errno_value) + ")";
}

}  // namespace kova::common
