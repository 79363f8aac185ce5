// libcrypto short of memory while a sealed value opens or a subkey is
// derived: the value is not called forged, nothing aborts, and both work
// once memory is back.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/sha256.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/phrase.hpp"
#include "kova/protocol/primitives.hpp"
#include "kova/protocol/subkey.hpp"
#include "kova/testing/libcrypto_memory.hpp"

namespace kova::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
  std::size_t plaintext;
  std::size_t context;
  bool in_place;
};

// Sized to take each path of the open: a wrapped key (libsodium throughout
// and the one-shot hash), the content stream through libcrypto, the MAC too,
// a long context (the tag hashed streamed), and an attachment opened in place.
constexpr Case kCases[] = {
    {32, 43, false}, {300, 58, false}, {4096, 58, false}, {64, 300, false}, {4096, 61, true},
};

struct Sealed {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 24> nonce;
  Bytes context, plaintext, sealed;
};

// Sealed through libsodium alone, so that nothing of libcrypto is set up
// before the open: standard XChaCha20-Poly1305, its tag then hashed with the
// key, nonce and context.
Sealed seal_with_libsodium(const Case& c) {
  ensure_sodium();
  Sealed s{{}, {}, Bytes(c.context), Bytes(c.plaintext), Bytes(c.plaintext + 16)};
  for (Bytes* b : {&s.context, &s.plaintext}) randombytes_buf(b->data(), b->size());
  randombytes_buf(s.key.data(), s.key.size());
  randombytes_buf(s.nonce.data(), s.nonce.size());
  crypto_aead_xchacha20poly1305_ietf_encrypt(s.sealed.data(), nullptr, s.plaintext.data(),
                                             s.plaintext.size(), s.context.data(), s.context.size(),
                                             nullptr, s.nonce.data(), s.key.data());
  std::array<std::uint8_t, 4> context_len;
  common::store_u32be(context_len.data(), static_cast<std::uint32_t>(s.context.size()));
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, s.key.data(), s.key.size());
  crypto_hash_sha256_update(&h, s.nonce.data(), s.nonce.size());
  crypto_hash_sha256_update(&h, context_len.data(), context_len.size());
  crypto_hash_sha256_update(&h, s.context.data(), s.context.size());
  crypto_hash_sha256_update(&h, s.sealed.data() + c.plaintext, 16);
  s.sealed.resize(c.plaintext + kSealedTagSize);
  crypto_hash_sha256_final(&h, s.sealed.data() + c.plaintext);
  return s;
}

enum class Outcome { Opened, NoMemory, Refused, Garbled };

Outcome open(const Sealed& s, bool in_place) {
  const auto opened = [&](std::span<const std::uint8_t> p) {
    return std::ranges::equal(p, s.plaintext) ? Outcome::Opened : Outcome::Garbled;
  };
  try {
    if (in_place) {
      Bytes copy = s.sealed;
      const auto r = aead_open_in_place(s.key, s.nonce, copy, s.context);
      return r ? opened(*r) : Outcome::Refused;
    }
    const auto r = aead_open_ctx(s.key, s.nonce, s.sealed, s.context);
    return r ? opened(r->span()) : Outcome::Refused;
  } catch (const std::bad_alloc&) {
    return Outcome::NoMemory;
  }
}

// Runs attempt() with libcrypto allowed 0, 1, 2, ... allocations, until it
// needs no more than that. Exits 0 when no attempt is refused or garbled and
// each succeeds once memory is back; 3 at a refusal, 4 when garbled, 5 when
// memory back does not help, 6 at out of memory with no allocation refused
// (2: the allocations could not be governed).
template <class Attempt>
[[noreturn]] void sweep(Attempt attempt) {
  // libcrypto sets itself up once per process and not again after failing
  // to: that much is had before its allocations fail.
  if (!common::sha256(std::span<const std::uint8_t>())) std::_Exit(2);
  for (long n = 0; n < 10'000; ++n) {
    testing::libcrypto_allocations_left = n;
    testing::libcrypto_allocations_refused = 0;
    const Outcome starved = attempt();
    const bool refused = testing::libcrypto_allocations_refused != 0;
    testing::libcrypto_allocations_left = -1;
    if (starved == Outcome::Refused) std::_Exit(3);
    if (starved == Outcome::Garbled) std::_Exit(4);
    if (attempt() != Outcome::Opened) std::_Exit(5);
    if (!refused) std::_Exit(starved == Outcome::Opened ? 0 : 6);
  }
  std::_Exit(7);
}

[[noreturn]] void open_short_of_memory(const Case& c) {
  if (!testing::govern_libcrypto_allocations()) std::_Exit(2);
  const Sealed s = seal_with_libsodium(c);
  sweep([&] { return open(s, c.in_place); });
}

// A subkey, checked against HKDF-SHA256 (zero salt, one output block)
// written out with libsodium's HMAC.
[[noreturn]] void derive_short_of_memory() {
  if (!testing::govern_libcrypto_allocations()) std::_Exit(2);
  ensure_sodium();
  std::array<std::uint8_t, 32> key, prk, want, zero_salt{};
  randombytes_buf(key.data(), key.size());
  constexpr std::string_view kInfo = "subkey info";
  crypto_auth_hmacsha256_state h;
  crypto_auth_hmacsha256_init(&h, zero_salt.data(), zero_salt.size());
  crypto_auth_hmacsha256_update(&h, key.data(), key.size());
  crypto_auth_hmacsha256_final(&h, prk.data());
  crypto_auth_hmacsha256_init(&h, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&h, reinterpret_cast<const std::uint8_t*>(kInfo.data()),
                                kInfo.size());
  const std::uint8_t block = 1;
  crypto_auth_hmacsha256_update(&h, &block, 1);
  crypto_auth_hmacsha256_final(&h, want.data());
  sweep([&] {
    try {
      const common::Key32 derived = derive_with_context(key, kInfo);
      return std::ranges::equal(derived.span(), want) ? Outcome::Opened : Outcome::Garbled;
    } catch (const std::bad_alloc&) {
      return Outcome::NoMemory;
    }
  });
}

// A valid recovery phrase is never called invalid for want of memory to hash
// its entropy.
[[noreturn]] void check_phrase_short_of_memory() {
  if (!testing::govern_libcrypto_allocations()) std::_Exit(2);
  constexpr std::string_view kPhrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  sweep([&] {
    try {
      return is_valid_bip39_phrase(kPhrase) ? Outcome::Opened : Outcome::Refused;
    } catch (const std::bad_alloc&) {
      return Outcome::NoMemory;
    }
  });
}

TEST(OutOfMemory, LibcryptoShortOfMemoryIsNoBadTag) {
  // A child started afresh: libcrypto takes allocation hooks only before it first allocates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.plaintext) + " bytes, context " + std::to_string(c.context) +
                 (c.in_place ? ", in place" : ""));
    EXPECT_EXIT(open_short_of_memory(c), ::testing::ExitedWithCode(0), "");
  }
}

TEST(OutOfMemory, LibcryptoShortOfMemoryFailsNoSubkeyOrPhrase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(derive_short_of_memory(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check_phrase_short_of_memory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kova::protocol
