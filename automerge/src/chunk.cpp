#include "chunk.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "column_ids.hpp"
#include "kova/common/sha256.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {0x85, 0x6f, 0x4a, 0x83};
constexpr std::uint32_t kDeflateBit = 0x08;

std::size_t uleb_encode(std::uint64_t v, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out[n++] = b;
  } while (v != 0);
  return n;
}

Decoded<Hash> chunk_hash(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 11> head{};
  head[0] = type;
  const std::size_t head_len = 1 + uleb_encode(body.size(), head.data() + 1);
  common::Sha256 digest;
  digest.update(std::span(head).first(head_len));
  digest.update(body);
  const auto out = digest.finish();
  if (!out) return std::unexpected(LoadErrorKind::BadChecksum);
  return *out;
}

struct InflateEnd {
  void operator()(z_stream* s) const noexcept { inflateEnd(s); }
};

// Inflates all of in, handing each stretch of output space to next_window
// (which returns an empty span to stop); the number of bytes produced.
template <class Window>
Decoded<std::size_t> run_inflate(std::span<const std::uint8_t> in, Window next_window) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(LoadErrorKind::Inflate);
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  // zlib's input pointer is not const-qualified but is only read.
  zs.next_in = const_cast<Bytef*>(in.data());
  std::size_t in_left = in.size(), produced = 0;
  std::span<std::uint8_t> window;
  for (;;) {
    if (window.empty()) {
      window = next_window(produced);
      if (window.empty()) return std::unexpected(LoadErrorKind::LimitExceeded);
    }
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(window.size(), 1u << 30));
    zs.avail_in = in_chunk;
    zs.next_out = window.data();
    zs.avail_out = out_chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    window = window.subspan(out_chunk - zs.avail_out);
    if (rc == Z_STREAM_END) return produced;
    if (rc == Z_BUF_ERROR && in_left == 0 && zs.avail_out != 0)
      return std::unexpected(LoadErrorKind::Inflate);  // the stream ends early
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(LoadErrorKind::Inflate);
  }
}

}  // namespace

Decoded<common::SecureBuffer> inflate_raw(std::span<const std::uint8_t> in,
                                          InflateBudget& budget) {
  // Output goes to pieces, then once into a buffer of the exact size:
  // growing one buffer would leave slack and freed copies behind. The first
  // piece is sized from the input: most compressed columns are a few
  // kilobytes, and every piece is wiped whole when it is freed. Inflate
  // writes each piece before it is read, so none is zeroed first.
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t first = std::clamp<std::size_t>(8 * in.size(), 1024, kPiece);
  std::vector<common::SecureBuffer> pieces;
  auto size = run_inflate(in, [&](std::size_t produced) -> std::span<std::uint8_t> {
    if (produced >= budget.left) return {};
    pieces.push_back(common::SecureBuffer::uninitialized(
        std::min(pieces.empty() ? first : kPiece, budget.left - produced)));
    return {pieces.back().data(), pieces.back().size()};
  });
  if (!size) return std::unexpected(size.error());
  auto out = common::SecureBuffer::uninitialized(*size);
  std::size_t at = 0;
  for (const common::SecureBuffer& piece : pieces) {
    const std::size_t n = std::min(piece.size(), *size - at);
    std::copy_n(piece.data(), n, out.data() + at);
    at += n;
  }
  budget.left -= *size;
  return out;
}

Decoded<Chunk> read_chunk(common::ByteCursor& in, InflateBudget& budget) {
  if (in.remaining() < kMagic.size()) return std::unexpected(LoadErrorKind::Truncated);
  if (auto m = in.expect(std::span<const std::uint8_t>(kMagic)); !m)
    return std::unexpected(LoadErrorKind::BadMagic);
  auto checksum = in.bytes(4);
  auto type = in.u8();
  if (!checksum || !type) return std::unexpected(LoadErrorKind::Truncated);
  auto len = in.uleb128();
  if (!len) {
    return std::unexpected(len.error().kind == common::CursorErrorKind::Truncated
                               ? LoadErrorKind::Truncated
                               : LoadErrorKind::BadColumn);
  }
  if (*len > in.remaining()) return std::unexpected(LoadErrorKind::Truncated);
  auto body = in.bytes(static_cast<std::size_t>(*len));
  if (!body) return std::unexpected(LoadErrorKind::Truncated);

  Chunk chunk{};
  std::uint8_t hashed_type = *type;
  switch (*type) {
    case 0: chunk.type = ChunkType::Document; chunk.body = *body; break;
    case 1: chunk.type = ChunkType::Change; chunk.body = *body; break;
    case 3: chunk.type = ChunkType::Bundle; chunk.body = *body; break;
    case 2: {
      // The checksum and hash of a compressed change are those of the change
      // it inflates to.
      auto inflated = inflate_raw(*body, budget);
      if (!inflated) return std::unexpected(inflated.error());
      chunk.type = ChunkType::Change;
      chunk.inflated = std::move(*inflated);
      chunk.body = chunk.inflated.span();
      hashed_type = 1;
      break;
    }
    default: return std::unexpected(LoadErrorKind::BadChunkType);
  }
  auto hash = chunk_hash(hashed_type, chunk.body);
  if (!hash) return std::unexpected(hash.error());
  if (!std::equal(checksum->begin(), checksum->end(), hash->begin()))
    return std::unexpected(LoadErrorKind::BadChecksum);
  chunk.hash = *hash;
  return chunk;
}

Decoded<ColumnLayout> read_column_layout(common::ByteCursor& in) {
  auto count = in.uleb128();
  if (!count) return std::unexpected(LoadErrorKind::BadColumn);
  // Each column takes at least two bytes of metadata.
  if (*count > in.remaining() / 2) return std::unexpected(LoadErrorKind::BadColumn);
  ColumnLayout layout;
  layout.specs.reserve(static_cast<std::size_t>(*count));
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto spec = in.uleb128();
    auto len = in.uleb128();
    if (!spec || !len || *spec > 0xffffffffu) return std::unexpected(LoadErrorKind::BadColumn);
    const std::uint64_t normal = *spec & ~std::uint64_t{kDeflateBit};
    if (i > 0 && normal <= prev) return std::unexpected(LoadErrorKind::BadColumn);
    prev = normal;
    layout.specs.emplace_back(static_cast<std::uint32_t>(*spec), *len);
  }
  return layout;
}

Decoded<std::vector<ColumnData>> read_column_data(common::ByteCursor& in,
                                                  const ColumnLayout& layout,
                                                  InflateBudget& budget, Arena& arena,
                                                  std::vector<common::SecureBuffer>& scratch) {
  // Map keys and values are read after loading; other columns only during it.
  // The same ids in a document's change table hold its message and extra
  // bytes, which are kept alike.
  constexpr std::uint32_t kKeyStrings = op_col::kKeyString, kValueBytes = op_col::kValue;
  std::vector<ColumnData> columns;
  columns.reserve(layout.specs.size());
  for (const auto& [spec, len] : layout.specs) {
    if (len > in.remaining()) return std::unexpected(LoadErrorKind::BadColumn);
    auto data = in.bytes(static_cast<std::size_t>(len));
    if (!data) return std::unexpected(LoadErrorKind::BadColumn);
    const std::uint32_t id = spec & ~kDeflateBit;
    const bool kept = id == kKeyStrings || id == kValueBytes;
    ArenaSpan bytes{*data, 0};
    if ((spec & kDeflateBit) != 0 && !data->empty()) {
      auto inflated = inflate_raw(*data, budget);
      if (!inflated) return std::unexpected(inflated.error());
      if (kept) {
        if (arena.size() + inflated->size() > kArenaLimit)
          return std::unexpected(LoadErrorKind::LimitExceeded);
        bytes = arena.add(std::move(*inflated));
      } else {
        scratch.push_back(std::move(*inflated));
        bytes = {scratch.back().span(), 0};
      }
    } else if (kept && !data->empty()) {
      if (arena.size() + data->size() > kArenaLimit)
        return std::unexpected(LoadErrorKind::LimitExceeded);
      bytes = arena.add(common::SecureBuffer::copy_of(*data));
    }
    columns.push_back({spec & ~kDeflateBit, bytes});
  }
  return columns;
}

ArenaSpan column(const std::vector<ColumnData>& columns, std::uint32_t spec) noexcept {
  for (const auto& c : columns)
    if (c.spec == spec) return c.data;
  return {{}, 0};
}

}  // namespace kova::automerge::detail
