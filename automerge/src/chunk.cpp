#include "chunk.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "column_ids.hpp"
#include "kova/common/sha256.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {0x85, 0x6f, 0x4a, 0x83};
constexpr std::uint32_t kDeflateBit = 0x08;
// Room before each block zlib allocates for its size, kept aligned.
constexpr std::size_t kAllocHead = alignof(std::max_align_t);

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
  // The per-thread context: no digest context set up and freed per chunk.
  // It fails only when it cannot allocate: the document runs out of memory,
  // as with the change hashes; it is not a damaged chunk.
  const auto out = common::sha256(std::span(head).first(head_len), body);
  if (!out) throw std::bad_alloc();
  return *out;
}

// zlib's own memory (its state, and a window of recent output once a stream
// takes more than one call) is wiped before it is freed.
voidpf wiping_alloc(voidpf, uInt items, uInt size) {
  const std::size_t n = std::size_t{items} * size;
  auto* block = static_cast<std::uint8_t*>(std::malloc(n + kAllocHead));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kAllocHead;
}

void wiping_free(voidpf, voidpf p) {
  if (p == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(p) - kAllocHead;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  common::wipe(block, n + kAllocHead);
  std::free(block);
}

// One inflater per thread, kept across columns and documents: a stream's
// state and its output space are set up once, not for every column. The
// output space holds no plaintext between streams (the bytes a stream wrote
// are wiped after it). A stream that ends within one call never fills
// zlib's window; after any other (or a refused one) the state is ended, so
// the window is wiped and freed with it.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { end(); }

  Decoded<common::SecureBuffer> inflate_all(std::span<const std::uint8_t> in,
                                            InflateBudget& budget);

 private:
  // Inflates all of in into out_; the number of bytes produced. written_
  // counts the bytes written so far, whatever the outcome.
  Decoded<std::size_t> run(std::span<const std::uint8_t> in, std::size_t cap);
  void end() noexcept {
    if (ready_) inflateEnd(&zs_);
    ready_ = false;
  }

  static constexpr std::size_t kFirstSpace = 64 * 1024;
  // Output space beyond this is given back after the stream that grew it.
  static constexpr std::size_t kKeptSpace = 1024 * 1024;
  z_stream zs_{};
  bool ready_ = false;
  common::SecureBuffer out_;
  std::size_t written_ = 0;
  unsigned calls_ = 0;
};

Decoded<std::size_t> Inflater::run(std::span<const std::uint8_t> in, std::size_t cap) {
  // zlib's input pointer is not const-qualified but is only read.
  zs_.next_in = const_cast<Bytef*>(in.data());
  std::size_t in_left = in.size();
  for (;;) {
    if (written_ == out_.size() || written_ >= cap) {
      if (written_ >= cap) return std::unexpected(LoadErrorKind::LimitExceeded);
      // Moving to a larger block wipes the old one.
      out_.resize_for_overwrite(std::min(cap, std::max(kFirstSpace, 2 * out_.size())));
    }
    const std::size_t space = std::min(out_.size(), cap) - written_;
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(space, 1u << 30));
    zs_.avail_in = in_chunk;
    zs_.next_out = out_.data() + written_;
    zs_.avail_out = out_chunk;
    // Z_FINISH: a stream that ends within one call needs no window.
    const int rc = inflate(&zs_, Z_FINISH);
    ++calls_;
    in_left -= in_chunk - zs_.avail_in;
    written_ += out_chunk - zs_.avail_out;
    if (rc == Z_STREAM_END) return written_;
    if (rc == Z_BUF_ERROR && in_left == 0 && zs_.avail_out != 0)
      return std::unexpected(LoadErrorKind::Inflate);  // the stream ends early
    // zlib out of memory for its window is this document's running out of
    // memory, as any allocation of the reader would be: not a damaged stream.
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(LoadErrorKind::Inflate);
  }
}

Decoded<common::SecureBuffer> Inflater::inflate_all(std::span<const std::uint8_t> in,
                                                    InflateBudget& budget) {
  if (ready_) {
    if (inflateReset(&zs_) != Z_OK) end();
  }
  if (!ready_) {
    zs_ = z_stream{};
    zs_.zalloc = wiping_alloc;
    zs_.zfree = wiping_free;
    const int rc = inflateInit2(&zs_, -15);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) return std::unexpected(LoadErrorKind::Inflate);
    ready_ = true;
  }
  written_ = 0;
  calls_ = 0;
  bool ended = false;
  // However this stream goes (allocations can throw), the bytes it wrote
  // are wiped, and a window zlib may have filled goes with its state.
  struct Tidy {
    Inflater& z;
    const bool& ended;
    ~Tidy() {
      common::wipe(z.out_.data(), z.written_);
      if (z.out_.size() > kKeptSpace) z.out_.clear();
      if (!ended || z.calls_ > 1) z.end();
    }
  } tidy{*this, ended};
  auto size = run(in, budget.left);
  if (!size) return std::unexpected(size.error());
  ended = true;
  // The output leaves in a buffer of the exact size: growing one buffer
  // would leave slack behind.
  auto out = common::SecureBuffer::uninitialized(*size);
  std::copy_n(out_.data(), *size, out.data());
  budget.left -= *size;
  return out;
}

}  // namespace

Decoded<common::SecureBuffer> inflate_raw(std::span<const std::uint8_t> in,
                                          InflateBudget& budget) {
  thread_local Inflater inflater;
  return inflater.inflate_all(in, budget);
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
  ColumnLayout layout;
  if (auto r = read_column_layout(in, layout); !r) return std::unexpected(r.error());
  return layout;
}

Decoded<void> read_column_layout(common::ByteCursor& in, ColumnLayout& layout) {
  auto count = in.uleb128();
  if (!count) return std::unexpected(LoadErrorKind::BadColumn);
  // Each column takes at least two bytes of metadata.
  if (*count > in.remaining() / 2) return std::unexpected(LoadErrorKind::BadColumn);
  layout.specs.clear();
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
  return {};
}

Decoded<std::vector<ColumnData>> read_column_data(common::ByteCursor& in,
                                                  const ColumnLayout& layout,
                                                  InflateBudget& budget, Arena& arena,
                                                  std::vector<common::SecureBuffer>& scratch) {
  std::vector<ColumnData> columns;
  if (auto r = read_column_data(in, layout, budget, arena, scratch, columns); !r)
    return std::unexpected(r.error());
  return columns;
}

Decoded<void> read_column_data(common::ByteCursor& in, const ColumnLayout& layout,
                               InflateBudget& budget, Arena& arena,
                               std::vector<common::SecureBuffer>& scratch,
                               std::vector<ColumnData>& columns) {
  // Map keys and values are read after loading; other columns only during it.
  // The same ids in a document's change table hold its message and extra
  // bytes, which are kept alike.
  constexpr std::uint32_t kKeyStrings = op_col::kKeyString, kValueBytes = op_col::kValue;
  columns.clear();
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
  return {};
}

ArenaSpan column(const std::vector<ColumnData>& columns, std::uint32_t spec) noexcept {
  for (const auto& c : columns)
    if (c.spec == spec) return c.data;
  return {{}, 0};
}

}  // namespace kova::automerge::detail
