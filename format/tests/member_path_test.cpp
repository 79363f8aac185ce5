// The path shape rules and the family allowlist with its caps, case by case.

#include "member_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "container_test_support.hpp"

namespace kova::format::test {
namespace {

using Kind = ContainerErrorKind;

const std::string kUuid = "0b7e5a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c";
const std::string kUuid2 = "11111111-2222-4333-8444-555555555555";

TEST(MemberPath, EveryFamilyWithItsCap) {
  const struct {
    std::string path;
    std::uint64_t cap;
  } cases[] = {
      {"vault.meta", 65'981},
      {"vault.prefs", 65'602},
      {"vault.dictionary", 4'194'370},
      {"vault.themes", 4'194'370},
      {"notes/" + kUuid + ".kov", 17'825'792},
      {"snapshots/" + kUuid + "__" + kUuid2 + ".kov", 17'825'792},
      {"vault.attachments", 17'825'792},
      {"attachments/" + std::string(32, '0') + std::string(32, 'f'), 68'157'440},
      {"vault.chats", 4'194'370},
      {"chats/0123456789abcdef0123456789abcdef", 17'825'792},
      {"vault.agent-memory", 1'048'642},
      {"memories/0123456789abcdef0123456789abcdef", 262'210},
      {"vault.personality", 262'210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto family = member_path_family(common::as_bytes(c.path));
    ASSERT_TRUE(family);
    EXPECT_EQ(family->size_cap, c.cap);
  }
}

TEST(MemberPath, RejectedPaths) {
  using namespace std::string_literals;
  const struct {
    std::string path;
    Kind expected;
  } cases[] = {
      {"", Kind::InvalidPath},
      {"/vault.meta", Kind::InvalidPath},
      {"vault.meta/", Kind::InvalidPath},
      {"notes//x", Kind::InvalidPath},
      {"notes/../vault.meta", Kind::InvalidPath},
      {"./vault.meta", Kind::InvalidPath},
      {"notes/.", Kind::InvalidPath},
      {"..", Kind::InvalidPath},
      {"notes\\" + kUuid + ".kov", Kind::InvalidPath},
      {"vault.meta\0"s, Kind::InvalidPath},
      {"vault.\xff", Kind::InvalidPath},
      {std::string(1025, 'a'), Kind::InvalidPath},
      {"vault.Meta", Kind::NotAllowlisted},
      {"vault.meta.bak", Kind::NotAllowlisted},
      {"notes/" + kUuid, Kind::NotAllowlisted},
      {"notes/" + kUuid + ".KOV", Kind::NotAllowlisted},
      {"notes/0B7E5A3C-1F2D-4E6A-9B8C-7D6E5F4A3B2C.kov", Kind::NotAllowlisted},
      {"notes/0b7e5a3c1-f2d-4e6a-9b8c-7d6e5f4a3b2c.kov", Kind::NotAllowlisted},
      {"notes/0b7e5a3g-1f2d-4e6a-9b8c-7d6e5f4a3b2c.kov", Kind::NotAllowlisted},
      {"notes/sub/" + kUuid + ".kov", Kind::NotAllowlisted},
      {"snapshots/" + kUuid + "_" + kUuid2 + ".kov", Kind::NotAllowlisted},
      {"snapshots/" + kUuid + "___" + kUuid2.substr(1) + ".kov", Kind::NotAllowlisted},
      {"snapshots/" + kUuid + ".kov", Kind::NotAllowlisted},
      {"attachments/" + std::string(63, 'a'), Kind::NotAllowlisted},
      {"attachments/" + std::string(65, 'a'), Kind::NotAllowlisted},
      {"attachments/" + std::string(64, 'A'), Kind::NotAllowlisted},
      {"chats/" + std::string(64, 'a'), Kind::NotAllowlisted},
      {"memories/" + std::string(31, 'a') + "g", Kind::NotAllowlisted},
      {"vault.kov", Kind::NotAllowlisted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto family = member_path_family(common::as_bytes(c.path));
    ASSERT_FALSE(family);
    EXPECT_EQ(family.error(), c.expected);
  }
}

}  // namespace
}  // namespace kova::format::test
