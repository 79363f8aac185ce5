#include "kova/common/secure_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <linux/capability.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <algorithm>
#include <array>
#include <vector>

#include "kova/common/sanitizers.hpp"

namespace kova::common {
namespace {

TEST(SecureBuffer, GrowsMovesAndWipes) {
  SecureBuffer b;
  EXPECT_TRUE(b.empty());
  b.append(std::string_view("secret"));
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<std::uint8_t>('x'));
  EXPECT_EQ(b.size(), 1006u);
  EXPECT_EQ(b.view().substr(0, 6), "secret");

  SecureBuffer moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(moved.view().substr(0, 6), "secret");

  // Shrinking wipes what is cut off, so it cannot reappear on regrowth.
  moved.resize(2);
  moved.resize(6);
  EXPECT_EQ(moved.view(), std::string_view("se\0\0\0\0", 6));

  moved = SecureBuffer::copy_of(std::string_view("new"));
  EXPECT_EQ(moved.view(), "new");
  moved.clear();
  EXPECT_EQ(moved.capacity(), 0u);
}

// Buffers from a few bytes to many MiB use different memory: contents must
// survive growth and shrinking across that line, and large new bytes are zero.
TEST(SecureBuffer, KeepsContentsAcrossSmallAndLargeAllocations) {
  constexpr std::size_t kBig = std::size_t{9} << 20;
  SecureBuffer b = SecureBuffer::copy_of(std::string_view("head"));
  b.resize(kBig);
  EXPECT_EQ(b.view().substr(0, 4), "head");
  EXPECT_EQ(b[kBig - 1], 0);
  b[kBig - 1] = 0x7f;
  b.append(std::string_view("tail"));
  EXPECT_EQ(b.view().substr(kBig - 1), "\x7ftail");
  SecureBuffer moved = std::move(b);
  moved.resize(3);
  EXPECT_EQ(moved.view(), "hea");

  SecureBuffer zeroed(kBig);
  EXPECT_EQ(zeroed.view().find_first_not_of('\0'), std::string_view::npos);
  auto raw = SecureBuffer::uninitialized(kBig);
  ASSERT_EQ(raw.size(), kBig);
  std::fill(raw.data(), raw.data() + kBig, std::uint8_t{0xab});
  EXPECT_EQ(raw[kBig / 2], 0xab);
  auto small = SecureBuffer::uninitialized(5);
  EXPECT_EQ(small.size(), 5u);
}

TEST(Secret, HoldsFixedBytesAndMovesWithoutCopy) {
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 7;
  Key32 k = Key32::copy_of(raw);
  const std::uint8_t* where = k.data();
  Key32 other = std::move(k);
  EXPECT_EQ(other.data(), where);
  EXPECT_EQ(other.span()[0], 7);
  EXPECT_TRUE(k.empty());  // NOLINT(bugprone-use-after-move)
}

// What /proc/self/smaps says about the mapping holding p.
struct MappingFacts {
  bool found = false;
  std::size_t locked_kb = 0;
  bool dont_dump = false;
};

MappingFacts mapping_of(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  MappingFacts facts;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      if (facts.found) break;
      inside = start <= address && address < end;
      facts.found = inside;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Locked:", 0) == 0) facts.locked_kb = std::stoul(line.substr(7));
    if (line.rfind("VmFlags:", 0) == 0) facts.dont_dump = line.find(" dd") != std::string::npos;
  }
  return facts;
}

bool can_lock_a_page() {
#ifdef KOVA_ASAN
  return false;  // AddressSanitizer turns mlock into a no-op
#endif
  rlimit limit{};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 65536);
}

TEST(LockedMemory, KeysAndCredentialsAreLockedAndNotDumpedPlaintextIsNot) {
  Key32 first;
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  Key32 second = Key32::copy_of(bytes);
  SecureBuffer credential = SecureBuffer::locked();
  for (int i = 0; i < 10000; ++i) credential.push_back('p');  // grows across pages
  SecureBuffer plaintext(1 << 20);

  for (const void* p : {static_cast<const void*>(first.data()), static_cast<const void*>(second.data()),
                        static_cast<const void*>(credential.data())}) {
    const MappingFacts facts = mapping_of(p);
    ASSERT_TRUE(facts.found);
    EXPECT_TRUE(facts.dont_dump);
    if (can_lock_a_page()) {
      EXPECT_GT(facts.locked_kb, 0u);
    }
  }
  EXPECT_EQ(second.span()[31], 0x5a);
  EXPECT_EQ(credential.size(), 10000u);
  EXPECT_EQ(credential[9999], 'p');
  const MappingFacts bulk = mapping_of(plaintext.data());
  EXPECT_FALSE(bulk.dont_dump);
  EXPECT_EQ(bulk.locked_kb, 0u);

  // Releasing one key never unlocks another.
  const void* survivor = second.data();
  first = Key32();
  { Key32 gone = std::move(first); }
  if (can_lock_a_page()) {
    EXPECT_GT(mapping_of(survivor).locked_kb, 0u);
  }
  EXPECT_TRUE(mapping_of(survivor).dont_dump);
}

// Without the right to lock (no CAP_IPC_LOCK, RLIMIT_MEMLOCK at 0), keys
// still work: locking is best effort. Runs in a child process.
[[noreturn]] void use_keys_with_locking_refused() {
  if (::geteuid() == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    (void)::syscall(SYS_capset, &header, data);  // drop every capability
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) std::_Exit(2);
  // More keys than one locked page holds, and a buffer of several pages, so
  // fresh pages are asked for after the limit is down.
  std::vector<Key32> keys(200);
  keys.back() = Key32::copy_of(std::array<std::uint8_t, 32>{9});
  SecureBuffer credential = SecureBuffer::locked(10000);
  credential.append(std::string_view("xyz"));
  const MappingFacts facts = mapping_of(keys.back().data());
  const MappingFacts big = mapping_of(credential.data());
  const bool ok = keys.back().span()[0] == 9 && credential.size() == 10003 &&
                  credential.view().substr(9999) == std::string_view("\0xyz", 4) &&
                  facts.locked_kb == 0 && facts.dont_dump && big.locked_kb == 0 && big.dont_dump;
  std::_Exit(ok ? 0 : 1);
}

TEST(LockedMemory, WorksWhenLockingIsRefused) {
  EXPECT_EXIT(use_keys_with_locking_refused(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kova::common
