#include "flat_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "loader.hpp"

namespace kova::automerge::detail {
namespace {

// Every key on the last slot (this hash, spread, lands there at every table
// size), so probing wraps; or keys spread. Probing, wrapping and growing are
// each checked against std::map as an oracle.
struct SameHome {
  std::size_t operator()(std::uint64_t) const noexcept { return 0x0e217c1e66c88cc3ull; }
};
struct Spread {
  std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(k); }
};

template <class KeyHash>
void matches_map_oracle(std::size_t reserved) {
  FlatMap<std::uint64_t, std::uint32_t, KeyHash> flat;
  flat.reserve(reserved);
  std::map<std::uint64_t, std::uint32_t> oracle;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint64_t key = (i * 37u) % 101;  // every key comes back a few times
    const auto [value, added] = flat.try_emplace(key, i);
    const auto [it, oracle_added] = oracle.try_emplace(key, i);
    ASSERT_EQ(added, oracle_added) << key;
    ASSERT_EQ(*value, it->second) << key;
    ASSERT_EQ(flat.size(), oracle.size());
  }
  for (std::uint64_t key = 0; key < 200; ++key) {
    const auto it = oracle.find(key);
    const std::uint32_t* value = flat.find(key);
    ASSERT_EQ(value != nullptr, it != oracle.end()) << key;
    if (value != nullptr) {
      EXPECT_EQ(*value, it->second) << key;
    }
  }
}

TEST(FlatMap, KeepsTheFirstValueOfEachKeyAsStdMapDoes) {
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{5}, std::size_t{1000}}) {
    matches_map_oracle<SameHome>(reserved);
    matches_map_oracle<Spread>(reserved);
  }
  FlatSet<std::uint64_t, SameHome> set;
  EXPECT_FALSE(set.contains(3));
  set.insert(3);
  set.insert(3);
  EXPECT_TRUE(set.contains(3));
  EXPECT_EQ(set.size(), 1u);
}

// The inverse of an odd number modulo 2^64 (Newton's iteration).
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// Keys an input can choose so that, hashed without a key, every one lands on
// slot 0 of a table of any size: sequence numbers j / G^2 (the old key hash
// multiplied by G once, the table again), and change hashes whose leading
// bytes are j / G (reachable by grinding). Under the process's key they
// spread over the slots as random keys do.
TEST(FlatMap, KeysAnInputChoosesToCollideSpreadOverTheTable) {
  constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
  constexpr unsigned kShift = 64 - 12;  // 4,096 slots
  std::set<std::size_t> seq_slots, hash_slots;
  for (std::uint64_t j = 1; j <= 4096; ++j) {
    seq_slots.insert(fibonacci_slot(SeqKey{}({7, j * inverse(kGolden * kGolden)}), kShift));
    Hash h{};
    const std::uint64_t lead = j * inverse(kGolden);
    std::memcpy(h.data(), &lead, sizeof lead);
    hash_slots.insert(fibonacci_slot(HashKey{}(h), kShift));
  }
  // 4,096 random keys take about 2,590 distinct slots of 4,096.
  EXPECT_GT(seq_slots.size(), 2000u);
  EXPECT_GT(hash_slots.size(), 2000u);
}

}  // namespace
}  // namespace kova::automerge::detail
