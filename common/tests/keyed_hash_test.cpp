// Integer keys from input must not be able to share one slot of a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "kova/common/keyed_hash.hpp"

namespace kova::common {
namespace {

template <class Hash>
std::size_t largest_bucket_of_multiples(std::size_t n) {
  std::unordered_map<std::uint64_t, std::uint32_t, Hash> table;
  table.reserve(n);
  const std::size_t buckets = table.bucket_count();
  // Multiples of the bucket count, as an input that knows how the table
  // grows would pick them; reserved, the table does not grow meanwhile.
  for (std::uint64_t j = 1; j <= n; ++j) table.emplace(j * buckets, 0);
  EXPECT_EQ(table.bucket_count(), buckets);
  std::size_t largest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b)
    largest = std::max(largest, table.bucket_size(b));
  return largest;
}

TEST(SaltedIntHash, MultiplesOfTheBucketCountSpread) {
  // The premise: with the identity hash they all share one bucket (fewer
  // keys: every insert walks the whole chain).
  EXPECT_EQ(largest_bucket_of_multiples<std::hash<std::uint64_t>>(2'000), 2'000u);
  constexpr std::size_t n = 20'000;
  // About one key per bucket; 16 in one happens by chance about once in 10^9 runs.
  EXPECT_LE(largest_bucket_of_multiples<SaltedIntHash>(n), 16u);
}

}  // namespace
}  // namespace kova::common
