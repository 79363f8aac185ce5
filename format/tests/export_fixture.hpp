#pragma once
// Staging a built vault directly: hooks that watch nothing, and a vault
// directory opened as the source with the parameters that stage it.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "kova/format/export_walk.hpp"

namespace kova::format::test {

class QuietHooks final : public ExportHooks {
 public:
  void tick(std::uint32_t, std::uint32_t, std::string_view) override {}
  std::optional<VaultExportError> check_cancel() override { return std::nullopt; }
};

// The parameters borrow the source: keep both together.
struct DirectoryExport {
  std::unique_ptr<VaultSource> source;
  StageParams params;
};

// vault_dir opened as the source, staged to dest with the vault as the
// forbidden root, as the tool does. Throws when the vault cannot be opened.
inline DirectoryExport directory_export(const std::filesystem::path& vault_dir,
                                        const std::filesystem::path& dest) {
  auto source = VaultSource::open_directory(vault_dir);
  if (!source) throw std::runtime_error("cannot open the vault directory");
  DirectoryExport out{std::make_unique<VaultSource>(std::move(*source)), {}};
  out.params.source = out.source.get();
  out.params.forbidden_roots = {*out.source->as_forbidden_root()};
  out.params.dest = dest;
  return out;
}

}  // namespace kova::format::test
