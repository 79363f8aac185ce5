// Known-answer tests for every primitive the vault layer wires up.

#include "kova/protocol/primitives.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <new>

#include "kova/common/sanitizers.hpp"
#include "kova/testing/process.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using test::hex;
using test::text_bytes;
using test::vec;

TEST(Poly1305, Rfc8439Section252) {
  const auto key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const auto msg = text_bytes("Cryptographic Forum Research Group");
  Poly1305 mac{std::span<const std::uint8_t, 32>(key.data(), 32)};
  // Split updates must give the same tag as one pass.
  ASSERT_TRUE(mac.update(std::span(msg).first(5)));
  ASSERT_TRUE(mac.update(std::span(msg).subspan(5)));
  Poly1305Tag tag{};
  ASSERT_TRUE(mac.finish(tag));
  EXPECT_EQ(vec(tag), hex("a8061dc1305136c6c22b8baf0c0127a9"));
  Poly1305Tag short_tag{};
  poly1305_short(short_tag, msg, std::span<const std::uint8_t, 32>(key.data(), 32));
  EXPECT_EQ(short_tag, tag);
}

const char* const kDhole =
    "The dhole (pronounced \"dole\") is also known as the Asiatic wild dog, red dog, and whistling "
    "dog. It is about the size of a German shepherd but looks more like a long-legged fox. This "
    "highly elusive and skilled jumper is classified with wolves, coyotes, jackals, and foxes in "
    "the taxonomic family Canidae.";

// draft-irtf-cfrg-xchacha-03, appendix A.3.2, at block counters 0 and 1.
TEST(XChaCha20, DraftVectorAtCounterZeroAndOne) {
  const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555658");
  const struct {
    std::uint32_t counter;
    const char* ciphertext;
  } cases[] = {
      {0,
       "4559abba4e48c16102e8bb2c05e6947f50a786de162f9b0b7e592a9b53d0d4e9"
       "8d8d6410d540a1a6375b26d80dace4fab52384c731acbf16a5923c0c48d3575d"
       "4d0d2c673b666faa731061277701093a6bf7a158a8864292a41c48e3a9b4c0da"
       "ece0f8d98d0d7e05b37a307bbb66333164ec9e1b24ea0d6c3ffddcec4f68e744"
       "3056193a03c810e11344ca06d8ed8a2bfb1e8d48cfa6bc0eb4e2464b74814240"
       "7c9f431aee769960e15ba8b96890466ef2457599852385c661f752ce20f9da0c"
       "09ab6b19df74e76a95967446f8d0fd415e7bee2a12a114c20eb5292ae7a349ae"
       "577820d5520a1f3fb62a17ce6a7e68fa7c79111d8860920bc048ef43fe84486c"
       "cb87c25f0ae045f0cce1e7989a9aa220a28bdd4827e751a24a6d5c62d790a663"
       "93b93111c1a55dd7421a10184974c7c5"},
      {1,
       "7d0a2e6b7f7c65a236542630294e063b7ab9b555a5d5149aa21e4ae1e4fbce87"
       "ecc8e08a8b5e350abe622b2ffa617b202cfad72032a3037e76ffdcdc4376ee05"
       "3a190d7e46ca1de04144850381b9cb29f051915386b8a710b8ac4d027b8b050f"
       "7cba5854e028d564e453b8a968824173fc16488b8970cac828f11ae53cabd201"
       "12f87107df24ee6183d2274fe4c8b1485534ef2c5fbc1ec24bfc3663efaa08bc"
       "047d29d25043532db8391a8a3d776bf4372a6955827ccb0cdd4af403a7ce4c63"
       "d595c75a43e045f0cce1f29c8b93bd65afc5974922f214a40b7c402cdb91ae73"
       "c0b63615cdad0480680f16515a7ace9d39236464328a37743ffc28f4ddb324f4"
       "d0f5bbdc270c65b1749a6efff1fbaa09536175ccd29fb9e6057b307320d31683"
       "8a9c71f70b5b5907a66f7ea49aadc409"},
  };
  const auto plaintext = text_bytes(kDhole);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    XChaCha20 stream(std::span<const std::uint8_t, 32>(key.data(), 32),
                     std::span<const std::uint8_t, 24>(nonce.data(), 24));
    const auto expected = hex(c.ciphertext);
    // The whole text takes the bulk path, its first blocks the few-blocks path.
    std::vector<std::uint8_t> out(plaintext.size());
    ASSERT_TRUE(stream.xor_from(c.counter, plaintext, out));
    EXPECT_EQ(out, expected);
    std::vector<std::uint8_t> head(100);
    ASSERT_TRUE(stream.xor_from(c.counter, std::span(plaintext).first(100), head));
    EXPECT_EQ(head, std::vector(expected.begin(), expected.begin() + 100));
    // In place, and refused when the output is too short.
    std::vector<std::uint8_t> in_place = plaintext;
    ASSERT_TRUE(stream.xor_from(c.counter, in_place, in_place));
    EXPECT_EQ(in_place, expected);
    EXPECT_FALSE(stream.xor_from(c.counter, plaintext, std::span(out).first(10)));
  }
}

// The HChaCha20 subkey is the stream's key: it must not outlive the object.
TEST(XChaCha20, DestructorWipesTheSubkey) {
  const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555658");
  std::array<std::uint8_t, 32> subkey{};
  hchacha20(subkey, std::span<const std::uint8_t, 32>(key.data(), 32),
            std::span<const std::uint8_t, 16>(nonce.data(), 16));
  alignas(XChaCha20) std::array<std::uint8_t, sizeof(XChaCha20)> storage{};
  auto* stream = new (storage.data()) XChaCha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                                                std::span<const std::uint8_t, 24>(nonce.data(), 24));
  const auto at = std::search(storage.begin(), storage.end(), subkey.begin(), subkey.end());
  ASSERT_NE(at, storage.end());
  stream->~XChaCha20();
  EXPECT_TRUE(std::all_of(at, at + 32, [](std::uint8_t b) { return b == 0; }));
}

TEST(HChaCha20, DraftSection221) {
  const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto input = hex("000000090000004a0000000031415927");
  std::array<std::uint8_t, 32> out{};
  hchacha20(out, std::span<const std::uint8_t, 32>(key.data(), 32),
            std::span<const std::uint8_t, 16>(input.data(), 16));
  EXPECT_EQ(vec(out), hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

TEST(HkdfSha256, Rfc5869Cases1And3) {
  const auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(hkdf_sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // Case 3 has no salt, which the RFC defines as 32 zero bytes: the salt subkeys use.
  const std::vector<std::uint8_t> zero_salt(32, 0);
  ASSERT_TRUE(hkdf_sha256(zero_salt, ikm, {}, okm));
  EXPECT_EQ(okm, hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

// RFC 9106 section 5.3: four lanes.
std::expected<void, Argon2Failure> rfc9106_section53(std::vector<std::uint8_t>& tag) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  return argon2id_hash({.password = password,
                        .salt = salt,
                        .secret = secret,
                        .associated_data = ad,
                        .memory_kib = 32,
                        .iterations = 3,
                        .parallelism = 4,
                        .version = 0x13},
                       tag);
}
const std::vector<std::uint8_t> kRfc9106Section53Tag =
    hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

TEST(Argon2id, Rfc9106Section53) {
  std::vector<std::uint8_t> tag(32);
  ASSERT_TRUE(rfc9106_section53(tag));
  EXPECT_EQ(tag, kRfc9106Section53Tag);
}

// Exits 0 when, with no thread to be had, four lanes give the known tag, and
// 64 MiB of four lanes hash within room for 96 MiB more than the process
// holds: the refused attempt's memory is handed back before the retry.
[[noreturn]] void hash_without_threads() {
  if (!testing::refuse_new_threads()) std::_Exit(2);
  std::vector<std::uint8_t> tag(32);
  if (!rfc9106_section53(tag) || tag != kRfc9106Section53Tag) std::_Exit(3);
#ifndef KOVA_ASAN  // it reserves more address space than the limit allows
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t bytes =
      pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{96} << 20);
  const rlimit limit{bytes, bytes};
  if (!statm || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const std::vector<std::uint8_t> password(8, 0x01), salt(16, 0x02);
  if (!argon2id_hash({.password = password, .salt = salt, .secret = {}, .associated_data = {},
                      .memory_kib = 64 * 1024, .iterations = 1, .parallelism = 4, .version = 0x13},
                     tag))
    std::_Exit(4);
#endif
  std::_Exit(0);
}

// A process limit (RLIMIT_NPROC, a cgroup's pids.max) can refuse the lanes'
// threads. The lanes then take turns on the calling thread: the tag depends
// on the lanes, not on the threads that fill them.
TEST(Argon2id, RefusedThreadsGiveTheSameTag) {
  if (!testing::threads_can_be_refused()) GTEST_SKIP() << "threads cannot be refused here (seccomp)";
  EXPECT_EXIT(hash_without_threads(), ::testing::ExitedWithCode(0), "");
}

const std::vector<std::uint8_t> kShortPassword(8, 0x01), kShortSalt(16, 0x02);
const Argon2idInput kShortOfStacks{.password = kShortPassword, .salt = kShortSalt, .secret = {},
                                   .associated_data = {}, .memory_kib = 64 * 1024,
                                   .iterations = 2, .parallelism = 4, .version = 0x13};

// Room in the address space for some of the four lanes' thread stacks but
// not all: the lanes that started must not run on after a later one fails.
// No thread runs in the process before, so no stack is cached to be taken.
[[noreturn, maybe_unused]] void hash_short_of_stacks(std::uint64_t room_mib) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t bytes = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) +
                       ((64 + room_mib) << 20);
  rlimit limit{bytes, RLIM_INFINITY};
  if (!statm || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  std::vector<std::uint8_t> tag(32), want(32);
  if (!argon2id_hash(kShortOfStacks, tag)) std::_Exit(4);
  limit.rlim_cur = RLIM_INFINITY;
  if (::setrlimit(RLIMIT_AS, &limit) != 0 || !argon2id_hash(kShortOfStacks, want)) std::_Exit(2);
  std::_Exit(tag == want ? 0 : 3);
}

TEST(Argon2id, LanesShortOfStacksGiveTheSameTag) {
#ifdef KOVA_ASAN
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
  for (const std::uint64_t room : {2, 10, 18, 26, 34}) {
    SCOPED_TRACE(room);
    EXPECT_EXIT(hash_short_of_stacks(room), ::testing::ExitedWithCode(0), "");
  }
#endif
}

TEST(ConstantTimeCompare, EveryBytePositionMatters) {
  std::array<std::uint8_t, 32> a{}, b{};
  EXPECT_TRUE(equal_32_ct(a, b));
  for (std::size_t i = 0; i < 32; ++i) {
    b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(equal_32_ct(a, b)) << i;
  }
}

}  // namespace
}  // namespace kova::protocol
