#include "kova/testing/seal.hpp"

#include <algorithm>
#include <optional>

#include <array>
#include <cstdlib>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/primitives.hpp"

namespace kova::testing {

namespace {

void must(bool ok) {
  if (!ok) std::abort();  // test infrastructure: a library failure is not recoverable
}

void le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Bytes seal_ctx(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> context) {
  protocol::XChaCha20 stream(key, nonce);
  std::array<std::uint8_t, 64> block0{};
  must(stream.xor_from(0, block0, block0));
  Bytes out(plaintext.size() + protocol::kSealedTagSize);
  must(stream.xor_from(1, plaintext, std::span(out).first(plaintext.size())));
  const auto ciphertext = std::span<const std::uint8_t>(out).first(plaintext.size());

  // RFC 8439 section 2.8 MAC input.
  Bytes mac_input(context.begin(), context.end());
  mac_input.resize((mac_input.size() + 15) / 16 * 16, 0);
  mac_input.insert(mac_input.end(), ciphertext.begin(), ciphertext.end());
  mac_input.resize((mac_input.size() + 15) / 16 * 16, 0);
  std::array<std::uint8_t, 16> lengths{};
  le64(lengths.data(), context.size());
  le64(lengths.data() + 8, ciphertext.size());
  mac_input.insert(mac_input.end(), lengths.begin(), lengths.end());
  protocol::Poly1305Tag poly_tag{};
  protocol::Poly1305 mac{std::span(block0).first<32>()};
  must(mac.update(mac_input) && mac.finish(poly_tag));
  common::wipe(block0.data(), block0.size());

  Bytes tag_input(key.begin(), key.end());
  tag_input.insert(tag_input.end(), nonce.begin(), nonce.end());
  std::array<std::uint8_t, 4> context_len{};
  common::store_u32be(context_len.data(), static_cast<std::uint32_t>(context.size()));
  tag_input.insert(tag_input.end(), context_len.begin(), context_len.end());
  tag_input.insert(tag_input.end(), context.begin(), context.end());
  tag_input.insert(tag_input.end(), poly_tag.begin(), poly_tag.end());
  const auto tag = protocol::sha256(tag_input);
  common::wipe(tag_input.data(), tag_input.size());
  std::copy(tag.begin(), tag.end(), out.end() - protocol::kSealedTagSize);
  return out;
}

namespace {
std::optional<std::uint64_t> g_seed;
std::uint64_t g_counter = 0;
}  // namespace

void seed_random(std::uint64_t seed) {
  g_seed = seed;
  g_counter = 0;
}

void fill_random(std::span<std::uint8_t> out) {
  if (!g_seed) {
    protocol::random_bytes(out);
    return;
  }
  // SHA-256 of (seed, counter) blocks: reproducible, and good enough for fixtures.
  while (!out.empty()) {
    std::uint8_t input[16];
    for (int i = 0; i < 8; ++i) {
      input[i] = static_cast<std::uint8_t>(*g_seed >> (8 * i));
      input[8 + i] = static_cast<std::uint8_t>(g_counter >> (8 * i));
    }
    ++g_counter;
    const auto block = protocol::sha256(input);
    const std::size_t n = std::min(out.size(), block.size());
    std::copy_n(block.begin(), n, out.begin());
    out = out.subspan(n);
  }
}

protocol::Nonce24 random_nonce() { return random_array<24>(); }

Bytes seal_singleton_blob(const protocol::SingletonKind& kind, protocol::FormatVersion version,
                          std::span<const std::uint8_t, 32> subkey,
                          const protocol::AccountHash& account_hash,
                          std::span<const std::uint8_t> plaintext) {
  const auto nonce = random_nonce();
  const protocol::FormatProfile& profile = protocol::profile_of(version);
  const auto context = protocol::aad_singleton_blob(profile, kind.name, account_hash);
  const Bytes sealed = seal_ctx(subkey, nonce, plaintext, context);
  const std::string_view magic = profile.*kind.magic;
  Bytes file(magic.begin(), magic.end());
  file.push_back(0x01);
  file.push_back(0x00);
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.resize(file.size() + 4);
  common::store_u32be(file.data() + 30, static_cast<std::uint32_t>(sealed.size()));
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

}  // namespace kova::testing
