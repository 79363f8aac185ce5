// A container refused by a parse check says where: the field, its offset in
// the file and the value found there. Offsets are worked out here from the
// layout, never taken from the parser, so an offset slip shows.

#include <gtest/gtest.h>

#include <functional>

#include "container_test_support.hpp"
#include "kova/common/byte_cursor.hpp"

namespace kova::format::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ContainerReasons, EachParseFailureNamesTheFieldOffsetAndValue) {
  // Two members: "vault.meta" (entry at 22, path at 24, size at 34) and
  // "vault.prefs" (entry at 22 + 2 + 10 + 8 + 32 = 74).
  const std::vector<ContainerMember> members = {{"vault.meta", bytes_of("meta"), 1},
                                                {"vault.prefs", bytes_of("prefs"), 1}};
  const Bytes good = testing::build_container(members);
  struct Case {
    const char* label;
    std::function<void(Bytes&)> spoil;
    ContainerErrorKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }, ContainerErrorKind::Magic, "magic at offset 0"},
      {"version", [](Bytes& b) { b[4] = 0x02; }, ContainerErrorKind::Version,
       "protocol_version at offset 4 is 0x02"},
      {"reserved", [](Bytes& b) { b[5] = 0xa7; }, ContainerErrorKind::Reserved,
       "reserved byte at offset 5 is 0xa7"},
      {"member_count", [](Bytes& b) { common::store_u32be(b.data() + 6, 0x100001); },
       ContainerErrorKind::CountCeiling, "member_count at offset 6 is 1048577"},
      {"table_length", [](Bytes& b) { common::store_u32be(b.data() + 18, 0x1000001); },
       ContainerErrorKind::TableCeiling, "table_length at offset 18 is 16777217"},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, ContainerErrorKind::Inconsistent,
       "data_length at offset 10 is 9, expected 10"},
      {"second path_length zero", [](Bytes& b) { common::store_u16be(b.data() + 74, 0); },
       ContainerErrorKind::InvalidPath, "path_length at offset 74 is 0"},
      {"second path not allowlisted", [](Bytes& b) { b[76] = 'X'; },
       ContainerErrorKind::NotAllowlisted, "member path at offset 76"},
      {"first size over its cap",
       [](Bytes& b) { common::store_u64be(b.data() + 34, 0xffff'ffff'ffffULL); },
       ContainerErrorKind::FamilyCap, "member size at offset 34 is 281474976710655"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = good;
    c.spoil(bytes);
    MemoryContainerReader reader(bytes);
    const auto result = read_and_verify_container(reader);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(common::describe(result.error().cause), c.reason);
  }
}

}  // namespace
}  // namespace kova::format::test
