#include "kova/decrypt/source.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "kova/common/io_error.hpp"
#include "kova/common/text.hpp"
#include "kova/decrypt/destination.hpp"
#include "kova/format/backup_container.hpp"
#include "output.hpp"

namespace kova::decrypt {

namespace {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

void remove_tree(const std::filesystem::path& dir, std::error_code& ec) {
  std::filesystem::remove_all(dir, ec);
}

SourceError failed(std::string_view what, std::string_view why) {
  return {SourceError::Kind::Failed, std::string(what) + std::string(why)};
}

SourceError cancelled() { return {SourceError::Kind::Cancelled, {}}; }

}  // namespace

TempDirGuard::~TempDirGuard() {
  if (dir_.empty()) return;
  std::error_code ec;
  remove_tree(dir_, ec);
  if (ec) {
    write_stderr("kova-decrypt: warning: temp dir cleanup failed (" + path_text(dir_) +
                 "): " + common::describe(common::IoError::from_errno(ec.value())) + "\n");
  }
}

std::expected<OpenedSource, SourceError> open_source(const std::filesystem::path& source,
                                                     format::VerifyHooks& hooks) {
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OpenedSource{source, {}};

  auto members = format::with_container_file(source, [&](format::ContainerReader& r) {
    return format::read_and_verify_container_hooked(r, hooks);
  });
  if (!members && members.error().kind == format::ContainerErrorKind::Cancelled)
    return std::unexpected(cancelled());
  if (!members)
    return std::unexpected(failed("not a valid .kova-backup container: ",
                                  members.error().text()));
  // Extraction has no check of its own; do not start it for nothing.
  if (hooks.check_cancel()) return std::unexpected(cancelled());

  const auto dir = system_temp_dir() /
                   ("kova-decrypt-container-" + common::format_uuid(common::random_uuid_v4()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        failed("could not create temp dir: ", common::describe(common::IoError::last())));
  }
  auto extracted = format::with_container_file(source, [&](format::ContainerReader& r) {
    return format::extract_all_members(r, *members, dir);
  });
  if (!extracted) {
    std::error_code ignored;
    remove_tree(dir, ignored);
    return std::unexpected(failed("could not extract container: ", extracted.error().text()));
  }
  OpenedSource opened{dir, {}};
  opened.temp.emplace(dir);
  return opened;
}

}  // namespace kova::decrypt
