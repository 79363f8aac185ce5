/*
 * Creates a directory together with every missing parent, turning a failed call's error code into
 * an IoError.
 */
#include "walk_state.hpp"

namespace kova::format {

common::IoResult<void> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  return {};
}

}  // namespace kova::format
