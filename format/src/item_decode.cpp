// Reading and decoding one note or snapshot: the part of the walk that runs
// on the decoding workers. It touches only the source and the vault's keys,
// never the walk's own state.

#include "kova/common/text.hpp"
#include "kova/format/notes/decode.hpp"
#include "ordered_pool.hpp"
#include "walk_state.hpp"

namespace kova::format {

DecodedItem read_and_decode(const WalkState& state, VaultArea area, std::string_view name,
                            const std::optional<common::Uuid>& note_id) {
  DecodedItem item;
  item.read = state.params.source->read(area, name, item.raw);
  if (!item.read || !note_id) return item;
  auto decoded = notes::decode_note_any(item.raw, *note_id, state.vault.items_key(),
                                        state.vault.items_key_id());
  if (decoded) {
    item.plain = std::move(*decoded);
  } else {
    item.out_of_memory = decoded.error() == notes::DecodeFailure::OutOfMemory;
  }
  item.utf8 = item.plain && common::is_valid_utf8(item.plain->span());
  // Only an item that is not exported keeps its raw bytes; the others wait
  // in the pool's window with their text alone.
  if (item.utf8) item.raw = {};
  return item;
}

std::size_t decoded_weight(const DecodedItem& item) {
  return item.raw.size() + (item.plain ? item.plain->size() : 0);
}

unsigned decode_workers(const StageParams& params) {
  return params.decode_workers != 0 ? params.decode_workers : default_decode_workers();
}

}  // namespace kova::format
