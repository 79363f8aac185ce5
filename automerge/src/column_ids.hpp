#pragma once
// The column ids of every table this reader knows, in one place. An id is
// the column's number shifted left by four, with the deflate bit (0x08)
// cleared and the encoding in the low three bits:
//   0 group count   1 actor   2 ULEB   3 delta   4 boolean   5 string
//   6 value metadata   7 raw values
// The same number means different things in different tables (0x57 holds op
// values in an op table, extra bytes in a document's change table), so each
// table has its own namespace.

#include <cstdint>

namespace kova::automerge::detail {

// The ops of document, change and bundle chunks. Documents list successors and
// ids; changes list predecessors and leave ids implicit; bundles list
// predecessors and id actors, with object counters as deltas and id counters
// either in document order or, inverted, as each op's place by counter.
namespace op_col {
inline constexpr std::uint32_t kObjActor = 0x01, kObjCtr = 0x02, kObjCtrDelta = 0x03,
                               kKeyActor = 0x11, kKeyCtr = 0x13, kKeyString = 0x15,
                               kIdActor = 0x21, kIdCtr = 0x23, kInsertion = 0x34, kAction = 0x42,
                               kValueMeta = 0x56, kValue = 0x57, kPredCount = 0x70,
                               kPredActor = 0x71, kPredCtr = 0x73, kSuccCount = 0x80,
                               kSuccActor = 0x81, kSuccCtr = 0x83, kExpand = 0x94,
                               kMarkName = 0xa5, kIdCtrInverse = 0xb3;
}  // namespace op_col

// The change table of a document chunk: dependencies as rows of the table.
namespace doc_change_col {
inline constexpr std::uint32_t kActor = 0x01, kSeq = 0x03, kMaxOp = 0x13, kTime = 0x23,
                               kMessage = 0x35, kDepCount = 0x40, kDepIndex = 0x43,
                               kExtraMeta = 0x56, kExtra = 0x57;
}  // namespace doc_change_col

// The change table of a bundle: start ops given, extra bytes by length, and
// dependencies as rows of the table or, numbered after them, hashes the
// bundle lists.
namespace bundle_change_col {
inline constexpr std::uint32_t kActor = 0x01, kSeq = 0x03, kStartOp = 0x13, kMaxOp = 0x23,
                               kTime = 0x33, kMessage = 0x45, kDepCount = 0x50, kDeps = 0x53,
                               kExtraCount = 0x60, kExtra = 0x67;
}  // namespace bundle_change_col

}  // namespace kova::automerge::detail
