#pragma once
// The chunk container: magic, checksum, type, length, body. Compressed change
// chunks are inflated here, so callers only ever see document and change bodies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arena.hpp"
#include "columns.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::automerge::detail {

using Hash = std::array<std::uint8_t, 32>;

enum class ChunkType : std::uint8_t { Document = 0, Change = 1, Bundle = 3 };

// Inflated bytes are counted against one allowance per load, so a small input
// cannot expand into an unbounded allocation.
struct InflateBudget {
  std::size_t left;
};

[[nodiscard]] Decoded<common::SecureBuffer> inflate_raw(std::span<const std::uint8_t> in,
                                                        InflateBudget& budget);

struct Chunk {
  ChunkType type;  // Document, Change or Bundle (compressed changes come back inflated)
  std::span<const std::uint8_t> body;  // in the input, or in inflated
  Hash hash;  // SHA-256 of type, length and body; a change's identity
  common::SecureBuffer inflated;
};

// Reads the chunk at the cursor, which runs over the input.
[[nodiscard]] Decoded<Chunk> read_chunk(common::ByteCursor& in, InflateBudget& budget);

// One column as listed in a chunk: its id and type word and its (inflated) bytes.
struct ColumnData {
  std::uint32_t spec;  // with the deflate bit cleared
  ArenaSpan data;
};

// Reads column metadata: a count, then (id and type word, length) pairs.
// The words must ascend; lengths are only recorded here.
struct ColumnLayout {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> specs;  // raw spec, length
};
[[nodiscard]] Decoded<ColumnLayout> read_column_layout(common::ByteCursor& in);
// The same into a layout whose room is reused; its specs are replaced.
[[nodiscard]] Decoded<void> read_column_layout(common::ByteCursor& in, ColumnLayout& layout);

// Takes each column's bytes from the cursor (which runs over a chunk body),
// inflating deflated ones. Map keys and values, which ops point into, go to
// the arena, copied or inflated; other inflated columns go to scratch, which
// the caller drops after decoding; the rest stay where they are.
[[nodiscard]] Decoded<std::vector<ColumnData>> read_column_data(
    common::ByteCursor& in, const ColumnLayout& layout, InflateBudget& budget, Arena& arena,
    std::vector<common::SecureBuffer>& scratch);
// The same into columns whose room is reused; its entries are replaced.
[[nodiscard]] Decoded<void> read_column_data(common::ByteCursor& in, const ColumnLayout& layout,
                                             InflateBudget& budget, Arena& arena,
                                             std::vector<common::SecureBuffer>& scratch,
                                             std::vector<ColumnData>& columns);

// The bytes of the column with this spec; empty when it is absent.
[[nodiscard]] ArenaSpan column(const std::vector<ColumnData>& columns,
                               std::uint32_t spec) noexcept;

}  // namespace kova::automerge::detail
