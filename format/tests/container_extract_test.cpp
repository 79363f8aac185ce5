// Extraction of verified containers into a directory tree.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "container_test_support.hpp"
#include "kova/common/fs.hpp"

namespace kova::format::test {
namespace {

using testing::write_container_file;
using Tree = std::map<std::string, std::vector<std::uint8_t>>;

// Every entry under root: files with their content, directories with a trailing '/'.
Tree read_tree(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    if (entry.is_directory()) {
      tree[rel + "/"] = {};
    } else {
      auto bytes = common::read_file(entry.path());
      tree[rel] = bytes ? *bytes : std::vector<std::uint8_t>{};
    }
  }
  return tree;
}

Tree expected_tree(const std::vector<ContainerMember>& members) {
  Tree tree;
  for (const auto& m : members) {
    tree[m.path] = member_bytes(m);
    for (auto p = std::filesystem::path(m.path).parent_path(); !p.empty(); p = p.parent_path())
      tree[p.generic_string() + "/"] = {};
  }
  return tree;
}

// Writes the container to disk, verifies it and extracts it into dest.
ContainerResult<void> verify_and_extract(const std::vector<ContainerMember>& members,
                                         const std::filesystem::path& scratch,
                                         const std::filesystem::path& dest) {
  const auto file = scratch / "vault.kova-backup";
  if (!write_container_file(file, members)) throw std::runtime_error("cannot write container");
  const auto records = with_container_file(file, read_and_verify_container);
  if (!records) return std::unexpected(records.error());
  return with_container_file(
      file, [&](ContainerReader& reader) { return extract_all_members(reader, *records, dest); });
}

TEST(BackupContainerExtract, TreeHoldsExactlyTheMembers) {
  const std::vector<std::vector<ContainerMember>> containers = {
      {{"vault.meta", bytes_of("only meta"), 1}},
      sample_members(),  // two notes, a snapshot, an empty member, one over 64 KiB
      {},
  };
  for (const auto& members : containers) {
    SCOPED_TRACE(members.size());
    ScratchDir scratch;
    const auto dest = scratch.path() / "vault";
    std::filesystem::create_directory(dest);
    const auto result = verify_and_extract(members, scratch.path(), dest);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read_tree(dest), expected_tree(members));
  }
}

TEST(BackupContainerExtract, ReplacesContentOfAnExistingFile) {
  ScratchDir scratch;
  const auto dest = scratch.path() / "vault";
  std::filesystem::create_directories(dest / "notes");
  std::ofstream(dest / kNoteA) << "an older and much longer note body than the new one";
  const std::vector<ContainerMember> members = {{kNoteA, bytes_of("new"), 1}};
  ASSERT_TRUE(verify_and_extract(members, scratch.path(), dest));
  EXPECT_EQ(read_tree(dest), expected_tree(members));
}

TEST(BackupContainerExtract, FileTruncatedAfterVerificationIsAnIoErrorAndKeepsEarlierFiles) {
  ScratchDir scratch;
  const auto file = scratch.path() / "vault.kova-backup";
  const auto dest = scratch.path() / "vault";
  std::filesystem::create_directory(dest);
  const std::vector<ContainerMember> members = {{kNoteA, bytes_of("first"), 1},
                                                {"vault.dictionary", {5, 6, 7}, 30'000}};
  ASSERT_TRUE(write_container_file(file, members));
  const auto records = with_container_file(file, read_and_verify_container);
  ASSERT_TRUE(records);

  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
  const auto result = with_container_file(
      file, [&](ContainerReader& reader) { return extract_all_members(reader, *records, dest); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ContainerErrorKind::Io);
  EXPECT_EQ(result.error().io.kind, common::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(result.error().text(), "backup container io failure");
  const auto first = common::read_file(dest / kNoteA);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, bytes_of("first"));
}

TEST(BackupContainerExtract, FileWhereADirectoryBelongsIsAnIoError) {
  ScratchDir scratch;
  const auto dest = scratch.path() / "vault";
  std::filesystem::create_directory(dest);
  std::ofstream(dest / "notes") << "in the way";
  const auto result = verify_and_extract({{kNoteA, bytes_of("note"), 1}}, scratch.path(), dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ContainerErrorKind::Io);
  EXPECT_EQ(result.error().io.kind, common::IoErrorKind::Os);
}

}  // namespace
}  // namespace kova::format::test
