#pragma once
// Turns the collected ops into a readable document: actor order, visibility,
// object numbers, and a per-object op list; checks every reference.

#include "columns.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

[[nodiscard]] Decoded<void> resolve(Document::State& st);

}  // namespace kova::automerge::detail
