// Timings of the expensive vault-key operations, for bench/unlock.sh.
//   kova_bench argon2 <password> <16-byte salt> <memory KiB> <iterations> <parallelism>
//     prints the key in hex and the derivation time in seconds
//   kova_bench aead <KiB> <rounds>
//     prints the best aead_open_ctx throughput in MB/s over the rounds
//   kova_bench attachment <KiB> <rounds>
//     prints the best open_attachment_blob_in_place throughput in MB/s (whole
//     blob in memory, opened where it lies, as the export does)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova/protocol/aead.hpp"
#include "kova/protocol/attachment_blob.hpp"
#include "kova/protocol/kdf.hpp"
#include "kova/testing/item_blobs.hpp"
#include "kova/testing/seal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int bench_argon2(char** argv) {
  const std::string password = argv[0];
  const std::string salt_text = argv[1];
  if (salt_text.size() != 16) {
    std::fputs("salt must be 16 bytes\n", stderr);
    return 2;
  }
  kova::protocol::Salt16 salt;
  std::memcpy(salt.data(), salt_text.data(), 16);
  const kova::protocol::KdfParams params{
      .memory_kib = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
      .iterations = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
      .parallelism = static_cast<std::uint8_t>(std::strtoul(argv[4], nullptr, 10)),
      .version = 0x13};
  const auto start = Clock::now();
  const auto key = kova::protocol::argon2id_derive(kova::testing::bytes_of(password), salt, params);
  const double elapsed = seconds_since(start);
  if (!key) {
    std::fputs("argon2id_derive failed\n", stderr);
    return 1;
  }
  for (auto b : key->span()) std::printf("%02x", b);
  std::printf("\n%.3f\n", elapsed);
  return 0;
}

int bench_aead(char** argv) {
  const std::size_t kib = std::strtoul(argv[0], nullptr, 10);
  const int rounds = std::atoi(argv[1]);
  const auto key = kova::testing::random_array<32>();
  const auto nonce = kova::testing::random_nonce();
  const auto context = kova::protocol::aad_note_content_encrypt(kova::protocol::kFormatV1, {}, {});
  std::vector<std::uint8_t> plaintext(kib << 10, 0x42);
  const auto sealed = kova::testing::seal_ctx(key, nonce, plaintext, context);
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto opened = kova::protocol::aead_open_ctx(key, nonce, sealed, context);
    best = std::min(best, seconds_since(start));
    if (!opened || opened->size() != plaintext.size()) return 1;
  }
  std::printf("%.0f\n", static_cast<double>(plaintext.size()) / best / 1e6);
  return 0;
}

int bench_attachment(char** argv) {
  const std::size_t kib = std::strtoul(argv[0], nullptr, 10);
  const int rounds = std::atoi(argv[1]);
  const auto items_key = kova::testing::random_array<32>();
  const auto items_key_id = kova::testing::random_array<16>();
  const auto id = kova::testing::random_array<32>();
  std::vector<std::uint8_t> content(kib << 10);
  kova::testing::fill_random(content);
  const auto blob = kova::testing::seal_attachment_blob(kova::protocol::FormatVersion::V1, items_key,
                                                        items_key_id, id, "image/png", content);
  // The export opens each blob in place in the buffer it was read into; the
  // copy back into that buffer stands for the read and is not timed.
  kova::common::SecureBuffer work = kova::common::SecureBuffer::copy_of(blob);
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(work.data(), blob.data(), blob.size());
    const auto start = Clock::now();
    const auto opened = kova::protocol::open_attachment_blob_in_place(work, id, "image/png",
                                                                      items_key, items_key_id);
    best = std::min(best, seconds_since(start));
    if (!opened || opened->size() != content.size()) return 1;
  }
  std::printf("%.0f\n", static_cast<double>(content.size()) / best / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "argon2") == 0) return bench_argon2(argv + 2);
  if (argc == 4 && std::strcmp(argv[1], "aead") == 0) return bench_aead(argv + 2);
  if (argc == 4 && std::strcmp(argv[1], "attachment") == 0) return bench_attachment(argv + 2);
  std::fputs(
      "usage: kova_bench argon2 <password> <salt16> <KiB> <t> <p> | aead <KiB> <rounds> |"
      " attachment <KiB> <rounds>\n",
      stderr);
  return 2;
}
