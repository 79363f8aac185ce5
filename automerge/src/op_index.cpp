#include "op_store.hpp"

namespace kova::automerge::detail {
namespace {

std::size_t slot_hash(std::uint64_t ctr, std::uint32_t actor) noexcept {
  std::uint64_t h = ctr * 0x9e3779b97f4a7c15ull ^ (std::uint64_t{actor} + 0x632be59bd9b4e019ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

}  // namespace

std::uint32_t OpIndex::find(std::uint64_t ctr, std::uint32_t actor) const noexcept {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(ctr, actor) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.number == kNone) return kNone;
    if (s.ctr == ctr && s.actor == actor) return s.number;
  }
}

std::uint32_t OpIndex::insert(std::uint64_t ctr, std::uint32_t actor, std::uint32_t number) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(ctr, actor) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.number == kNone) {
      s = {ctr, actor, number};
      ++used_;
      return number;
    }
    if (s.ctr == ctr && s.actor == actor) return s.number;
  }
}

void OpIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, 0, kNone});
  used_ = 0;
  for (const Slot& s : old)
    if (s.number != kNone) insert(s.ctr, s.actor, s.number);
}

}  // namespace kova::automerge::detail
