#pragma once
// The text of a list or text object: its elements in order, each shown by
// its winning visible op.

#include <cstddef>
#include <cstdint>

#include "kova/common/secure_buffer.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

// Appends what op i shows: its string, or U+FFFC for any other value.
void append_element(const Document::State& st, ValueWalker& values, std::uint32_t i,
                    common::SecureBuffer& out);

// Appends the text of a sequence whose ops at positions [begin, end) already
// list its elements in order, each insert followed by its overwrites, as
// documents store them. Takes time linear in the ops and memory in the depth
// of branching, not in the number of elements; false, with out cleared, when
// the stored order is not the element order.
[[nodiscard]] bool append_stored_order(const Document::State& st, std::uint32_t begin,
                                       std::uint32_t end, common::SecureBuffer& out);

// Appends the text of any sequence by building its element tree.
void append_tree_order(const Document::State& st, std::uint32_t begin, std::uint32_t end,
                       common::SecureBuffer& out);

}  // namespace kova::automerge::detail
