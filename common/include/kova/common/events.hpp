#pragma once
// Events that have not moved to the layer that emits them yet: the export
// walk's two vault.meta failures. Every other layer names its own events
// beside its code; this layer keeps the mechanism, diag.hpp.

namespace kova::common::events {

// Export walk, account-number hash: two separate sites.
void meta_parse_failed_at_keys();
void meta_parse_failed_at_catalog();

}  // namespace kova::common::events
