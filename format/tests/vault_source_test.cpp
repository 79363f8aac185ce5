// A container read in place: members come from their offsets, and a member
// that changed after verification is refused, not exported.

#include "kova/format/vault_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "container_test_support.hpp"
#include "kova/common/fs.hpp"

namespace kova::format::test {
namespace {

// Overwrites the first occurrence of from (same length) in the file.
void rewrite_in_place(const std::filesystem::path& file, std::string_view from, std::string_view to) {
  auto bytes = common::read_file(file);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(to.data(), static_cast<std::streamsize>(to.size()));
}

TEST(VaultSourceContainer, ReadsVerifiedMembersAndRefusesChangedOnes) {
  ScratchDir scratch;
  const auto file = scratch.path() / "vault.kova-backup";
  const auto members = sample_members();
  ASSERT_TRUE(testing::write_container_file(file, members));
  NoopVerifyHooks hooks;
  auto source = VaultSource::open_container(file, hooks);
  ASSERT_TRUE(source) << source.error().text();

  auto notes = source->list(VaultArea::Notes);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].name, kNoteA.substr(6));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(source->read(VaultArea::Notes, (*notes)[0].name, out));
  EXPECT_EQ(out, bytes_of("first note"));
  ASSERT_TRUE(source->read(VaultFile::Prefs, out));
  EXPECT_EQ(out, bytes_of("prefs"));
  EXPECT_TRUE(source->read(VaultFile::AttachmentsCatalog, out).error().is_not_found());

  // While the source holds its lease, a writer cannot open the file; asking
  // makes the source give the lease up at its next read, and hash from then on.
  const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);  // no lease on this file system: the source hashed from the start
  } else {
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  ASSERT_TRUE(source->read(VaultArea::Notes, (*notes)[1].name, out));
  EXPECT_EQ(out, bytes_of("second note"));

  // Rewritten through the same inode after verification: same length, other bytes.
  rewrite_in_place(file, "first note", "FIRST NOTE");
  const auto changed = source->read(VaultArea::Notes, (*notes)[0].name, out);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().refusal, Refusal::Changed);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(source->read(VaultArea::Notes, (*notes)[1].name, out));
  EXPECT_EQ(out, bytes_of("second note"));

  // Cut short: the last member with data (vault.prefs; vault.themes is empty)
  // can no longer be read whole.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
  const auto cut = source->read(VaultFile::Prefs, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().refusal, Refusal::Changed);
  EXPECT_TRUE(out.empty());
  common::SecureBuffer blob;
  ASSERT_TRUE(source->read(VaultArea::Attachments, std::string(64, 'a'), blob));
  EXPECT_EQ(blob.size(), 70'000u);
}

}  // namespace
}  // namespace kova::format::test
