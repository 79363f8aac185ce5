// Raw deflate streams inflated one after another on one thread, which keeps
// its inflater between them: each stream gives its own bytes or its own
// refusal whatever came before it (a stream too large for the output space
// at hand, one refused partway, one that reached the budget).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "chunk.hpp"
#include "kova/testing/doc_builder.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// n bytes that deflate well but not to nothing, starting from seed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + (i % 251) * (i / 4096 + 1));
  return out;
}

// in deflated and flushed but not ended, followed by a block of a type that
// does not exist: refused only once all of in has come out.
Bytes then_bad_block(const Bytes& in) {
  Bytes out = testing::deflate_raw(in, Z_SYNC_FLUSH);
  out.push_back(0x07);  // the last block, of reserved type 3
  return out;
}

struct Step {
  std::string name;
  Bytes stream;
  std::size_t budget;
  Bytes want;  // empty when refused
  LoadErrorKind refusal = LoadErrorKind::Inflate;
};

TEST(Inflate, EachStreamStandsAloneAfterAnyBefore) {
  const Bytes small = pattern(300, 1), grown = pattern(200 * 1024, 2),
              past_kept = pattern(1536 * 1024, 3), exact = pattern(5000, 4);
  Bytes cut = testing::deflate_raw(grown);
  cut.resize(cut.size() / 2);
  const Bytes garbled = then_bad_block(grown);
  const std::size_t big = 64 << 20;
  const std::vector<Step> steps = {
      {"small first", testing::deflate_raw(small), big, small},
      {"beyond the first output space", testing::deflate_raw(grown), big, grown},
      {"small after a grown one", testing::deflate_raw(small), big, small},
      {"cut partway", cut, big, {}},
      {"small after a cut one", testing::deflate_raw(small), big, small},
      {"garbled partway", garbled, big, {}},
      {"grown after a garbled one", testing::deflate_raw(grown), big, grown},
      {"beyond the space kept", testing::deflate_raw(past_kept), big, past_kept},
      {"exactly the budget", testing::deflate_raw(exact), exact.size(), exact},
      {"a byte over the budget", testing::deflate_raw(exact), exact.size() - 1, {},
       LoadErrorKind::LimitExceeded},
      {"grown over the budget", testing::deflate_raw(grown), 100 * 1024, {},
       LoadErrorKind::LimitExceeded},
      {"no budget left", testing::deflate_raw(small), 0, {}, LoadErrorKind::LimitExceeded},
      {"exact after refusals", testing::deflate_raw(exact), exact.size(), exact},
      {"not deflate at all", Bytes{0xff, 0xff, 0xff}, big, {}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      InflateBudget budget{s.budget};
      auto got = inflate_raw(s.stream, budget);
      if (s.want.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), s.refusal);
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Bytes(got->data(), got->data() + got->size()), s.want);
      EXPECT_EQ(budget.left, s.budget - s.want.size());
    }
  }
}

}  // namespace
}  // namespace kova::automerge::detail
