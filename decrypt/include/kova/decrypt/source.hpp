#pragma once
// Opening the source: a vault directory, or a backup container verified
// whole and then read in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kova/common/cause.hpp"
#include "kova/common/fs.hpp"
#include "kova/format/backup_container.hpp"
#include "kova/format/vault_source.hpp"

namespace kova::decrypt {

struct OpenedSource {
  format::VaultSource vault;
  std::optional<std::filesystem::path> vault_dir;  // present for a directory source
};

struct SourceError {
  enum class Kind : std::uint8_t { Failed, Cancelled, VaultUnreadable } kind = Kind::Failed;
  std::string text;  // for Failed: the text printed after "kova-decrypt: "
  common::Cause cause{};  // what led to it, when known
  bool damaged = false;  // a container refused for damage that salvage could read
};

// The source path looked up once and opened there: a directory is held so
// that the destination checks and the export use the same directory, anything
// else is held to be read as a container.
struct SourceLookup {
  std::optional<common::UniqueFd> dir;        // the vault directory, held
  std::optional<common::UniqueFd> file;       // anything else, held
  std::optional<common::IoError> open_error;  // what opening the path met instead
};
[[nodiscard]] SourceLookup look_up_source(const std::filesystem::path& source);

// A container is verified whole (or salvaged, as check says) under hooks,
// which may cancel it.
[[nodiscard]] std::expected<OpenedSource, SourceError> open_source(
    const std::filesystem::path& source, SourceLookup lookup, format::VerifyHooks& hooks,
    format::ContainerCheck check = format::ContainerCheck::Whole);

}  // namespace kova::decrypt
