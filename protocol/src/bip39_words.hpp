#pragma once

#include <array>
#include <string_view>

namespace kova::protocol::detail {

// The BIP-39 English word list in its standard (sorted) order.
extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace kova::protocol::detail
