#pragma once
// Paired browser or companion extensions of the preferences document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/saved_view.hpp"

namespace kova::protocol {

struct PairedExtension {
  common::WipingString extension_id;
  common::SecureBuffer token_value;  // the pairing token: a secret, never printed
  bool revoked = false;
  std::optional<std::int64_t> paired_at;
};

// Reads the paired-extensions array at the start of text (the member's
// value); any reader or conversion failure rejects the list.
[[nodiscard]] std::expected<RecordList<PairedExtension>, RecordListError>
parse_paired_extensions_array(std::string_view text);

}  // namespace kova::protocol
