#pragma once
// Collects the operations of every chunk into a Document::State: document
// chunks directly, change chunks once their dependencies are present.

#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

struct PendingChange {
  Hash hash;
  std::vector<Hash> deps;
  std::uint32_t actor;
  std::uint64_t seq;
  std::uint32_t value_base;  // where the values of ops start in the arena
  std::vector<RawOp> ops;
  std::vector<std::uint32_t> ref_end;  // predecessors of ops[i] end at preds[ref_end[i]]
  std::vector<OpIdRef> preds;
};

class Loader {
 public:
  Loader(Document::State& state, std::size_t input_size);

  [[nodiscard]] Decoded<void> add_chunk(const Chunk& chunk);
  [[nodiscard]] InflateBudget& budget() noexcept { return budget_; }
  // Applies the pending changes in dependency order.
  [[nodiscard]] Decoded<void> apply_changes();

 private:
  [[nodiscard]] Decoded<void> add_document(std::span<const std::uint8_t> body);
  [[nodiscard]] Decoded<PendingChange> read_change(const Chunk& chunk);
  [[nodiscard]] Decoded<std::vector<std::uint32_t>> read_actors(common::ByteCursor& in,
                                                                std::uint64_t count);
  [[nodiscard]] Decoded<std::uint32_t> intern_actor(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::size_t op_limit() const noexcept;
  [[nodiscard]] bool over_limit() const noexcept;
  [[nodiscard]] bool change_known(std::uint32_t actor, std::uint64_t seq) const;
  // Whether every op a change refers to is loaded or in the change itself.
  [[nodiscard]] bool references_known(const PendingChange& c);
  [[nodiscard]] static std::uint64_t id_key(std::uint32_t ctr, std::uint32_t actor) noexcept {
    return (std::uint64_t{ctr} << 32) | actor;
  }

  Document::State& st_;
  OpAppender append_;
  std::size_t input_size_;
  InflateBudget budget_;
  std::size_t pending_ops_ = 0;
  bool have_document_ = false;
  std::unordered_map<std::string_view, std::uint32_t> actor_numbers_;
  std::set<Hash> known_hashes_;
  // Changes already present, by actor and sequence number: those listed in
  // documents (sorted before changes are applied) and those applied since.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> document_changes_;
  std::set<std::pair<std::uint32_t, std::uint64_t>> applied_changes_;
  std::vector<PendingChange> pending_;
  // Ids of loaded ops; built only when a change's dependencies are taken on trust.
  std::unordered_set<std::uint64_t> present_ids_;
};

}  // namespace kova::automerge::detail
