#pragma once
// The hash of a change that arrives inside a document or a bundle. Such a
// change is identified by the hash of the change chunk its author wrote, so
// its ops are encoded again, column by column, the way writers encode them,
// and the rebuilt chunk is hashed.

#include <cstdint>
#include <span>
#include <vector>

#include "chunk.hpp"
#include "kova/common/secure_buffer.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

constexpr std::uint8_t kNoOp = 0xff;  // ChangeOp::action of a slot no op filled

// One op as a change chunk lists it. Actor numbers index the actor table of
// the chunk the op came from; byte spans point into the document's arena.
struct ChangeOp {
  const std::uint8_t* key_str = nullptr;  // null: an element key
  const std::uint8_t* value = nullptr;
  const std::uint8_t* mark_name = nullptr;  // null: no mark name
  std::uint32_t key_len = 0;
  std::uint32_t value_len = 0;
  std::uint32_t mark_name_len = 0;
  std::uint32_t obj_ctr = 0;  // 0: the root map
  std::uint32_t key_ctr = 0;  // 0: the head of the sequence
  std::uint32_t pred_begin = 0;  // predecessors: preds[pred_begin, pred_end)
  std::uint32_t pred_end = 0;
  std::uint16_t obj_actor = 0;
  std::uint16_t key_actor = 0;
  std::uint8_t action = kNoOp;
  std::uint8_t value_type = 0;
  bool insert = false;
  bool expand = false;
};

// A change predecessor: counter and chunk-local actor number.
struct PredRef {
  std::uint32_t ctr;
  std::uint32_t actor;
};

struct ChangeHeader {
  std::span<const Hash> deps;
  std::uint32_t actor = 0;  // chunk-local
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;  // the first op's counter; max op + 1 without ops
  std::int64_t time = 0;
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> extra;
};

class ChangeHasher {
 public:
  // actors: the chunk's actor table.
  explicit ChangeHasher(std::span<const std::span<const std::uint8_t>> actors);

  [[nodiscard]] Hash hash(const ChangeHeader& header, std::span<const ChangeOp> ops,
                          std::span<const PredRef> preds);

 private:
  std::span<const std::span<const std::uint8_t>> actors_;
  std::vector<std::uint32_t> seen_;    // per actor: the change that last named it, plus one
  std::vector<std::uint32_t> number_;  // per actor: its number in the change being built
  std::vector<std::uint32_t> others_;
  std::uint32_t stamp_ = 0;
  std::vector<common::SecureBuffer> columns_;  // values are note content
  common::SecureBuffer body_;
};

}  // namespace kova::automerge::detail
