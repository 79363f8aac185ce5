#include "kova/decrypt/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace kova::decrypt {

SourceLookup look_up_source(const std::filesystem::path& source) {
  // The one lookup of the path: whatever it names is read through this
  // descriptor. Non-blocking, so that a FIFO does not hang the open.
  int fd;
  do {
    fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {std::nullopt, std::nullopt, common::IoError::last()};
  common::UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {std::nullopt, std::nullopt, common::IoError::last()};
  if (S_ISDIR(st.st_mode)) return {std::move(held), std::nullopt, std::nullopt};
  return {std::nullopt, std::move(held), std::nullopt};
}

std::expected<OpenedSource, SourceError> open_source(const std::filesystem::path& source,
                                                     SourceLookup lookup, format::VerifyHooks& hooks,
                                                     format::ContainerCheck check) {
  if (lookup.dir) {
    return OpenedSource{format::VaultSource::open_directory(std::move(*lookup.dir), source),
                        source};
  }
  const bool found = lookup.file.has_value();
  format::ContainerResult<format::VaultSource> vault =
      std::unexpected(format::BackupContainerError::from(lookup.open_error.value_or(common::IoError{})));
  if (found) vault = format::VaultSource::open_container(std::move(*lookup.file), hooks, check);
  if (!vault && vault.error().kind == format::ContainerErrorKind::Cancelled)
    return std::unexpected(SourceError{SourceError::Kind::Cancelled, {}});
  if (!vault) {
    SourceError error{SourceError::Kind::Failed,
                      "not a valid .kova-backup container: " + std::string(vault.error().text())};
    error.damaged = vault.error().is_damage();
    // An operating-system failure names the file; a check that failed names
    // the field and offset it found wanting.
    const auto& cause = vault.error().cause;
    error.cause = vault.error().kind == format::ContainerErrorKind::Io
                      ? cause.within((found ? "reading " : "opening ") + source.native())
                      : cause;
    return std::unexpected(std::move(error));
  }
  return OpenedSource{std::move(*vault), std::nullopt};
}

}  // namespace kova::decrypt
