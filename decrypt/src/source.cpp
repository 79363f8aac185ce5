#include "kova/decrypt/source.hpp"

#include <sys/stat.h>

namespace kova::decrypt {

std::expected<OpenedSource, SourceError> open_source(const std::filesystem::path& source,
                                                     format::VerifyHooks& hooks,
                                                     format::ContainerCheck check) {
  struct stat st {};
  const bool found = ::stat(source.c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode)) {
    auto vault = format::VaultSource::open_directory(source);
    // A directory that cannot be opened has no readable vault.meta either.
    if (!vault) {
      return std::unexpected(
          SourceError{SourceError::Kind::VaultUnreadable, {},
                      common::Cause::io("opening " + source.native(), vault.error())});
    }
    return OpenedSource{std::move(*vault), source};
  }
  auto vault = format::VaultSource::open_container(source, hooks, check);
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
