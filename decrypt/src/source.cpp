#include "kova/decrypt/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace kova::decrypt {

SourceLookup look_up_source(const std::filesystem::path& source) {
  auto dir = common::open_dir(source, O_RDONLY);
  if (dir) return {std::move(*dir), std::nullopt, true};
  // Only picks the message: nothing is opened through this lookup.
  struct stat st {};
  const bool exists = ::stat(source.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return {std::nullopt, dir.error(), true};
  return {std::nullopt, std::nullopt, exists};
}

std::expected<OpenedSource, SourceError> open_source(const std::filesystem::path& source,
                                                     SourceLookup lookup, format::VerifyHooks& hooks,
                                                     format::ContainerCheck check) {
  // A directory that cannot be opened has no readable vault.meta either.
  if (lookup.dir_error) {
    return std::unexpected(
        SourceError{SourceError::Kind::VaultUnreadable, {},
                    common::Cause::io("opening " + source.native(), *lookup.dir_error)});
  }
  if (lookup.dir) {
    return OpenedSource{format::VaultSource::open_directory(std::move(*lookup.dir), source),
                        source};
  }
  const bool found = lookup.exists;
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
