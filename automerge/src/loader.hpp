#pragma once
// Collects the operations of every chunk into a Document::State: document
// chunks directly, change chunks once their dependencies are present.
// Document chunks are read in loader.cpp and their ops in document_ops.cpp,
// change chunks and their application in change_chunks.cpp, bundles in bundle.cpp.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "change_hash.hpp"
#include "chunk.hpp"
#include "doc_changes.hpp"
#include "flat_map.hpp"
#include "op_store.hpp"
#include "kova/common/keyed_hash.hpp"

namespace kova::automerge::detail {

// The ops, predecessors and dependencies of every pending change, back to
// back: a change adds to them instead of holding vectors of its own.
struct PendingStore {
  std::vector<RawOp> ops;
  std::vector<std::uint32_t> ref_end;  // predecessors of ops[i] end at preds[ref_end[i]]
  std::vector<OpIdRef> preds;
  std::vector<Hash> deps;
  // Where an op's value starts in the arena, for changes whose values do
  // not lie back to back from their value_base (bundles).
  std::vector<std::uint32_t> value_at;
};

struct PendingChange {
  static constexpr std::uint32_t kNoValueAt = 0xffffffffu;
  Hash hash;
  std::uint32_t actor;
  std::uint64_t seq;
  std::uint32_t value_base;  // where the values of ops start in the arena
  std::uint32_t ops_begin, ops_end;      // in PendingStore::ops and ref_end
  std::uint32_t preds_begin;             // the first op's first predecessor
  std::uint32_t deps_begin, deps_end;    // in PendingStore::deps
  std::uint32_t value_at = kNoValueAt;   // the first op's in PendingStore::value_at, if any
};

// Both keys come from the input (sequence numbers outright, change hashes
// by grinding): hashed under the process's key, so that no input can line
// them up on one slot of a table and make recording them quadratic.
// Sequence numbers go through the keyed hash; a digest's leading bytes
// only need the salt.
struct SeqKey {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint64_t>& k) const noexcept {
    std::array<std::uint8_t, 12> bytes;
    std::memcpy(bytes.data(), &k.first, 4);
    std::memcpy(bytes.data() + 4, &k.second, 8);
    return static_cast<std::size_t>(common::keyed_hash(bytes));
  }
};

struct HashKey {
  std::size_t operator()(const Hash& h) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<std::size_t>(v ^ common::hash_salt());
  }
};

// A cursor failure as a load error: a cut-short input, or a malformed number.
template <class T>
[[nodiscard]] LoadErrorKind cursor_error(const common::CursorResult<T>& r) {
  return r.error().kind == common::CursorErrorKind::Truncated ? LoadErrorKind::Truncated
                                                              : LoadErrorKind::BadValue;
}

// A count, then that many 32-byte change hashes (heads, dependencies),
// added to out.
[[nodiscard]] Decoded<void> read_hashes(common::ByteCursor& in, std::vector<Hash>& out);

class OpRows;
class TextRun;

// A document chunk as read from its body, before its ops join the document.
struct DocumentParts {
  std::vector<std::uint32_t> actors;  // document-wide numbers of the chunk's actors
  std::vector<Hash> heads;
  std::vector<ColumnData> change_cols, op_cols;
  std::vector<common::SecureBuffer> scratch;  // inflated columns that are not kept
};

// Where the byte offsets of a document's rebuilt ops count from: the starts
// of its key, value and mark name columns.
[[nodiscard]] OpBytes op_bytes(const std::vector<ColumnData>& op_cols) noexcept;

// Which reader loads a document: the fast path for its text object where the
// document has the shape for it (text_run.hpp), or the general one alone.
// Both yield the same text or the same refusal.
enum class ReadPath : std::uint8_t { FastWhereItFits, General };

struct Reader {
  [[nodiscard]] static std::expected<Document, LoadError> load(std::span<const std::uint8_t> bytes,
                                                               ReadPath path);
  // Whether a text object of the document was read on the fast path.
  [[nodiscard]] static bool took_fast_path(const Document& doc) noexcept;

 private:
  // One reading; abandoned tells whether the fast path gave the document up.
  [[nodiscard]] static std::expected<Document, LoadError> load_once(
      std::span<const std::uint8_t> bytes, ReadPath path, bool& abandoned);
};

class Loader {
 public:
  Loader(Document::State& state, std::size_t input_size);

  // The input is one document chunk: its text object may be read on the
  // fast path (text_run.hpp).
  void allow_fast() noexcept { fast_allowed_ = true; }
  // Whether the fast path met a shape it does not take, and failed the load
  // so that the general reader reads it again.
  [[nodiscard]] bool fast_abandoned() const noexcept { return fast_abandoned_; }
  [[nodiscard]] Decoded<void> add_chunk(const Chunk& chunk);
  [[nodiscard]] InflateBudget& budget() noexcept { return budget_; }
  // Applies the pending changes in dependency order.
  [[nodiscard]] Decoded<void> apply_changes();

 private:
  // Adds the ops of a change whose dependencies are present, and the
  // successors its ops give their predecessors.
  void apply_change(const PendingChange& c);
  [[nodiscard]] Decoded<void> add_document(std::span<const std::uint8_t> body, bool first);
  // The steps of add_document: the chunk's parts, its change table, room for
  // its ops, the ops themselves (each also placed in its rebuilt change),
  // and the rebuilt changes' hashes against the heads and known changes.
  [[nodiscard]] Decoded<DocumentParts> read_document(std::span<const std::uint8_t> body);
  [[nodiscard]] Decoded<DocChanges> read_change_table(const DocumentParts& doc);
  [[nodiscard]] Decoded<void> reserve_ops(const std::vector<ColumnData>& op_cols);
  [[nodiscard]] Decoded<void> add_document_ops(const DocumentParts& doc, DocChanges& changes);
  // An op of the text object on the fast path; fails, marking the load for
  // the general reader, when the op does not fit the shape it takes.
  [[nodiscard]] inline Decoded<void> read_fast(const RawOp& op, std::uint32_t place, bool shows,
                                               std::span<const std::uint8_t> value, TextRun& run,
                                               DocChanges& changes,
                                               std::span<const std::uint32_t> local);
  // After an op taken on the fast path, the steady run of rows that follows
  // it, when they type on after it: taken in one go where reading them one
  // by one would take each without error, with the same counts. What is not
  // taken is left to the rows' own reading.
  void read_fast_run(OpRows& rows, RawOp prev, TextRun& run, DocChanges& changes,
                     std::span<const std::uint32_t> local, const OpBytes& bytes,
                     std::size_t limit, std::uint64_t& value_at);
  // read_fast_run() for a steady run of deleted rows after a deleted op
  // taken on the fast path: each row is placed in its change and taken as a
  // hidden element, with the same counts and the same refusal as reading
  // them one by one.
  [[nodiscard]] Decoded<void> read_fast_deleted(OpRows& rows, RawOp prev, TextRun& run,
                                                DocChanges& changes,
                                                std::span<const std::uint32_t> local,
                                                const OpBytes& bytes, std::size_t limit,
                                                std::size_t& refs_seen, std::uint64_t& value_at,
                                                std::vector<PredRef>& succ_local);
  [[nodiscard]] Decoded<void> abandon_fast();
  // Flags an op of the general path that successors hide (all but counter
  // increments) and keeps a counter's successors for its total.
  void note_successors(RawOp& op, std::span<const OpIdRef> succ);
  [[nodiscard]] Decoded<void> check_document_changes(const DocumentParts& doc,
                                                     DocChanges& changes, bool first);
  // Reads a change chunk; its ops, predecessors and dependencies go to store_.
  [[nodiscard]] Decoded<PendingChange> read_change(const Chunk& chunk);
  // The ops of the change chunk whose columns are in change_cols_.
  [[nodiscard]] Decoded<void> read_change_ops(PendingChange& change, std::uint64_t start_op);
  // Adds the changes of a bundle to the pending ones.
  [[nodiscard]] Decoded<void> add_bundle(std::span<const std::uint8_t> body);
  [[nodiscard]] Decoded<std::vector<std::uint32_t>> read_actors(common::ByteCursor& in,
                                                                std::uint64_t count);
  // read_actors() adding to map.
  [[nodiscard]] Decoded<void> add_actors(common::ByteCursor& in, std::uint64_t count,
                                         std::vector<std::uint32_t>& map);
  [[nodiscard]] Decoded<std::uint32_t> intern_actor(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::size_t op_limit() const noexcept;
  [[nodiscard]] bool over_limit() const noexcept { return over_limit(op_limit()); }
  // With the limit worked out beforehand, for loops that inflate nothing.
  [[nodiscard]] bool over_limit(std::size_t limit) const noexcept {
    return st_.ops.size() + fast_ops_ + pending_ops_ > limit || st_.succ.size() > limit;
  }
  // Counts the text an inserted element would show; fails once the elements
  // read so far would show more than a note may hold. An element shows its
  // string, or U+FFFC for any other value: once they add up to more than a
  // note may hold, reading further is wasted. Elements of change chunks
  // count whether or not a later change deletes them. Inline: it runs for
  // every op.
  [[nodiscard]] Decoded<void> count_shown(bool insert, std::uint8_t value_type,
                                          std::uint32_t value_len) {
    if (!insert) return {};
    shown_ += value_type == static_cast<std::uint8_t>(ValueType::Str) ? value_len : 3;
    if (shown_ > kMaxTextBytes) return std::unexpected(LoadErrorKind::LimitExceeded);
    return {};
  }
  // Records a change that a document holds; fails when another change
  // already claims its actor and sequence number.
  [[nodiscard]] Decoded<void> add_known(std::uint32_t actor, std::uint64_t seq, const Hash& hash,
                                        bool check);
  // Records the first document's changes as known, once something needs them.
  void settle_known();

  Document::State& st_;
  OpAppender append_;
  std::size_t input_size_;
  InflateBudget budget_;
  std::size_t pending_ops_ = 0;
  std::size_t fast_ops_ = 0;  // ops read on the fast path, which the op table does not hold
  std::size_t doc_rows_ = 0;  // ops in the document chunk being read
  bool fast_allowed_ = false;
  bool fast_abandoned_ = false;
  std::size_t shown_ = 0;  // text bytes the visible elements of documents add up to
  bool first_chunk_ = true;
  bool first_was_document_ = false;
  // Actor ids are any bytes the document holds: keyed, so they cannot share a slot.
  std::unordered_map<std::string_view, std::uint32_t, common::TextHash, common::TextEq>
      actor_numbers_;
  // Every change present so far: those of documents, then those applied.
  FlatSet<Hash, HashKey> known_hashes_;
  FlatMap<std::pair<std::uint32_t, std::uint64_t>, Hash, SeqKey> by_seq_;
  std::vector<PendingChange> pending_;
  PendingStore store_;
  // Kept from one change chunk to the next, so that each reuses their room.
  std::vector<std::uint32_t> change_actors_;
  ColumnLayout change_layout_;
  std::vector<ColumnData> change_cols_;
  std::vector<common::SecureBuffer> change_scratch_;
  // The first document's changes until settle_known() records them: its
  // change table and actors, and each change's hash.
  std::vector<DocChange> deferred_rows_;
  std::vector<std::uint32_t> deferred_actors_;
  std::vector<Hash> deferred_hashes_;
};

}  // namespace kova::automerge::detail
