#include "kova/common/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/common/text.hpp"
#include "kova/testing/libcrypto_memory.hpp"

namespace kova::common {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_of(const std::optional<Sha256Digest>& d) { return d ? lower_hex(*d) : "failed"; }

// FIPS 180-2 examples: empty, one block, two blocks, and the two-block
// message of its longer hashes, which fills more than one block itself.
constexpr std::pair<std::string_view, std::string_view> kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Sha256, KnownAnswersOneShotAndStreamed) {
  Sha256 reused;  // finish() must leave it ready for the next message
  for (const auto& [message, digest] : kVectors) {
    EXPECT_EQ(hex_of(sha256(bytes_of(message))), digest) << message;
    for (const char c : message) reused.update(bytes_of(std::string_view(&c, 1)));
    EXPECT_EQ(hex_of(reused.finish()), digest) << message;
  }
}

TEST(Sha256, TwoPartOneShotIsTheMessageWhereverItSplits) {
  for (const auto& [message, digest] : kVectors) {
    for (std::size_t cut = 0; cut <= message.size(); ++cut)
      EXPECT_EQ(hex_of(sha256(bytes_of(message.substr(0, cut)), bytes_of(message.substr(cut)))),
                digest)
          << message << " cut at " << cut;
  }
}

// Each thread sets up the state its messages start from as it first hashes.
TEST(Sha256, ThreadsHashingAtOnceGetTheKnownAnswers) {
  std::vector<int> wrong(4, 0);
  std::latch go(4);
  std::vector<std::thread> threads;
  for (auto& count : wrong) {
    threads.emplace_back([&count, &go] {
      go.arrive_and_wait();
      Sha256 own;
      for (int round = 0; round < 200; ++round) {
        for (const auto& [message, digest] : kVectors) {
          count += hex_of(sha256(bytes_of(message))) != digest;
          own.update(bytes_of(message));
          count += hex_of(own.finish()) != digest;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Sha256, MovedFromObjectFailsInsteadOfHashing) {
  Sha256 a;
  a.update(bytes_of("ab"));
  Sha256 b = std::move(a);
  b.update(bytes_of("c"));
  EXPECT_EQ(hex_of(b.finish()), kVectors[1].second);
  a.update(bytes_of("abc"));  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.finish(), std::nullopt);
}

// Exits 0 when every digest stands though libcrypto could not allocate the
// fresh state for the message after it, streamed and one-shot, and the
// one-shot hashes again once memory is back.
[[noreturn]] void digests_while_restarts_fail() {
  if (!testing::govern_libcrypto_allocations()) std::_Exit(2);
  int wrong = 0;
  for (const auto& [message, digest] : kVectors) {
    Sha256 streamed;
    streamed.update(bytes_of(message));
    wrong += hex_of(sha256(bytes_of(""))) != kVectors[0].second;
    testing::libcrypto_allocations_left = 0;  // only the restarts allocate from here
    wrong += hex_of(streamed.finish()) != digest;
    wrong += hex_of(sha256(bytes_of(message))) != digest;
    testing::libcrypto_allocations_left = -1;
  }
  std::_Exit(wrong == 0 ? 0 : 3);
}

TEST(Sha256, ADigestStandsWhenTheRestartAfterItCannotAllocate) {
  // A child started afresh: libcrypto takes allocation hooks only before it first allocates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(digests_while_restarts_fail(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kova::common
