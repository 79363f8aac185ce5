#include "kova/common/events.hpp"

#include "kova/common/diag.hpp"

namespace kova::common::events {

namespace {

// The export walk's target, which the two events below still report under.
constexpr std::string_view kExportWalk = "kova_format::export_walk";

void walk_error(std::string_view message, std::string_view stage, std::string_view kind) {
  diag::emit(diag::Level::Error, kExportWalk,
             {{"message", message}, {"stage", stage}, {"error_kind", kind}});
}

}  // namespace

void meta_parse_failed_at_keys() {
  walk_error("vault_export vault.meta parse failed", "read_meta", "InvalidVaultMeta");
}
void meta_parse_failed_at_catalog() {
  walk_error("vault_export vault.meta parse failed", "read_meta", "InvalidVaultMeta");
}

}  // namespace kova::common::events
