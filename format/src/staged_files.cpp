#include "staged_files.hpp"

#include "kova/format/export_naming.hpp"

namespace kova::format {

namespace {

CreateStagedFileFn g_create = nullptr;
MakeStagedDirsFn g_make_dirs = nullptr;

common::IoResult<common::UniqueFd> create_staged_file(int dirfd, const std::string& name,
                                                      std::span<const std::uint8_t> bytes) {
  return g_create != nullptr ? g_create(dirfd, name, bytes) : write_new_file_at(dirfd, name, bytes);
}

}  // namespace

void set_create_staged_file_for_testing(CreateStagedFileFn fn) noexcept { g_create = fn; }

void set_make_staged_dirs_for_testing(MakeStagedDirsFn fn) noexcept { g_make_dirs = fn; }

common::IoResult<int> make_staged_dirs(StagingDir& staging, std::string_view relative) {
  return g_make_dirs != nullptr ? g_make_dirs(staging, relative) : staging.make_dirs(relative);
}

common::IoResult<CreatedFile> create_first_free(
    int dirfd, std::span<const std::uint8_t> bytes,
    const std::function<std::optional<std::string>(std::uint32_t attempt)>& next) {
  std::optional<std::string> name = next(0);
  for (std::uint32_t attempt = 1; name; ++attempt) {
    auto fd = create_staged_file(dirfd, *name, bytes);
    if (fd) return CreatedFile{std::move(*fd), std::move(*name)};
    if (!fd.error().is_already_exists()) return std::unexpected(fd.error());
    name = next(attempt);
    if (!name) return std::unexpected(fd.error());
  }
  return std::unexpected(common::IoError::already_exists("no free name left"));
}

common::IoResult<std::string> keep_raw(StagingDir& staging, std::string_view name,
                                       std::span<const std::uint8_t> bytes) {
  const auto dir = staging.make_dirs("_undecodable");
  if (!dir) return std::unexpected(dir.error());
  auto created = create_first_free(*dir, bytes, [&](std::uint32_t n) -> std::optional<std::string> {
    return n == 0 ? std::string(name) : suffixed_filename(name, n);
  });
  if (!created) return std::unexpected(created.error());
  if (auto r = created->fd.close(); !r) return std::unexpected(r.error());
  return std::move(created->name);
}

}  // namespace kova::format
