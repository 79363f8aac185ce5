// Generates a large backup container, or verifies one the way the tool does.
//   kova_container_bench generate <file> <MiB>
//   kova_container_bench verify <file>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kova/format/backup_container.hpp"
#include "kova/testing/container_builder.hpp"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kAttachmentMiB = 64;  // under the attachment family's cap
constexpr int kNotes = 1000;

std::vector<std::uint8_t> pseudo_random(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

std::string hex(std::uint64_t v, std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(digits, '0');
  for (std::size_t i = digits; i-- > 0 && v != 0; v >>= 4) s[i] = kDigits[v & 15];
  return s;
}

// Mostly 64 MiB attachments (1 MiB of noise repeated), plus many small notes so the
// per-member cost shows too.
int generate(const char* file, std::uint64_t mib) {
  std::vector<kova::testing::ContainerMember> members;
  members.push_back({"vault.meta", pseudo_random(600, 1), 1});
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = hex(static_cast<std::uint64_t>(i), 8) + "-0000-4000-8000-000000000000";
    members.push_back({"notes/" + id + ".kov", pseudo_random(4096, 100 + i), 1});
  }
  for (std::uint64_t left = mib, i = 0; left > 0; ++i) {
    const std::uint64_t this_mib = std::min(left, kAttachmentMiB);
    members.push_back({"attachments/" + hex(i, 64), pseudo_random(kMiB, 5000 + i), this_mib});
    left -= this_mib;
  }
  const auto r = kova::testing::write_container_file(file, members);
  if (!r) {
    std::fprintf(stderr, "generate: %s\n", kova::common::describe(r.error()).c_str());
    return 1;
  }
  return 0;
}

int verify(const char* file) {
  const auto records =
      kova::format::with_container_file(file, kova::format::read_and_verify_container);
  if (!records) {
    std::fprintf(stderr, "verify: %s\n", std::string(records.error().text()).c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  for (const auto& r : *records) bytes += r.size;
  std::printf("verified %zu members, %llu data bytes\n", records->size(),
              static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4)
    return generate(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  std::fprintf(stderr, "usage: %s generate <file> <MiB> | verify <file>\n", argv[0]);
  return 2;
}
