#include "kova/automerge/document.hpp"

#include "chunk.hpp"
#include "loader.hpp"
#include "op_store.hpp"
#include "resolve.hpp"

namespace kova::automerge {

std::string_view describe(LoadErrorKind kind) noexcept {
  switch (kind) {
    case LoadErrorKind::BadMagic: return "not a document chunk (bad magic bytes)";
    case LoadErrorKind::BadChecksum: return "chunk checksum does not match";
    case LoadErrorKind::Truncated: return "document is truncated";
    case LoadErrorKind::BadChunkType: return "unknown chunk type";
    case LoadErrorKind::BadColumn: return "malformed column";
    case LoadErrorKind::BadValue: return "malformed value or reference";
    case LoadErrorKind::UnknownAction: return "unknown operation action";
    case LoadErrorKind::DanglingReference: return "operation refers to a missing object or element";
    case LoadErrorKind::MissingDependency: return "change depends on a missing change";
    case LoadErrorKind::MismatchedHeads: return "document heads do not match its changes";
    case LoadErrorKind::DuplicateChange: return "two different changes share an actor and sequence number";
    case LoadErrorKind::BadMarkOrder: return "mark ends before it begins or in another object";
    case LoadErrorKind::Inflate: return "compressed data does not inflate";
    case LoadErrorKind::LimitExceeded: return "document exceeds size limits";
  }
  return "unknown load error";
}

Document::Document(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, LoadError> Document::load(std::span<const std::uint8_t> bytes) {
  return detail::Reader::load(bytes, detail::ReadPath::FastWhereItFits);
}

namespace detail {

std::expected<Document, LoadError> Reader::load(std::span<const std::uint8_t> bytes, ReadPath path) {
  bool abandoned = false;
  auto loaded = load_once(bytes, path, abandoned);
  // The general reader decides whatever the fast path did not take, once the
  // first attempt's state is gone: the two are never held at once.
  if (abandoned) return load_once(bytes, ReadPath::General, abandoned);
  return loaded;
}

std::expected<Document, LoadError> Reader::load_once(std::span<const std::uint8_t> bytes,
                                                     ReadPath path, bool& abandoned) {
  // Ops refer to kept bytes by 32-bit offsets; a few copies of the input and
  // what inflates from it must fit.
  if (bytes.size() > (std::size_t{3} << 30)) return std::unexpected(LoadError{LoadErrorKind::LimitExceeded, 0});
  auto state = std::make_unique<Document::State>();
  // The input is only read while loading: the document copies what it keeps
  // (keys, values, actor ids) into its arena, which is wiped with it.
  const std::span<const std::uint8_t> input = bytes;
  Loader loader(*state, input.size());
  common::ByteCursor in(input);
  const auto fail = [&](LoadErrorKind kind, std::size_t offset) -> std::expected<Document, LoadError> {
    abandoned = loader.fast_abandoned();
    return std::unexpected(LoadError{kind, offset});
  };
  while (!in.at_end()) {
    const std::size_t offset = in.offset();
    auto chunk = read_chunk(in, loader.budget());
    if (!chunk) return fail(chunk.error(), offset);
    // The fast path takes a document saved whole: one document chunk.
    if (path == ReadPath::FastWhereItFits && offset == 0 && in.at_end() &&
        chunk->type == ChunkType::Document)
      loader.allow_fast();
    if (auto added = loader.add_chunk(*chunk); !added) return fail(added.error(), offset);
  }
  if (auto applied = loader.apply_changes(); !applied) return fail(applied.error(), input.size());
  if (auto resolved = resolve(*state); !resolved) return fail(resolved.error(), input.size());
  return Document(std::move(state));
}

bool Reader::took_fast_path(const Document& doc) noexcept { return doc.state_->fast_object.ctr != 0; }

}  // namespace detail

}  // namespace kova::automerge
