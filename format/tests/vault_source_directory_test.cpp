// A vault directory's items are judged by the descriptor that is read: an item
// at its size cap is read, one byte over is refused, and an entry swapped for
// a link or a FIFO between the look-up and the open is never read through.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kova/format/vault_source.hpp"
#include "member_path.hpp"
#include "temp_dir.hpp"

namespace kova::format::test {
namespace {

constexpr std::string_view kNote = "0190f5e2-7c3a-7d41-9a2b-3c4d5e6f7a8b.kov";

VaultSource open_vault(const std::filesystem::path& dir) {
  auto source = VaultSource::open_directory(dir);
  EXPECT_TRUE(source);
  return std::move(*source);
}

TEST(VaultSourceDirectory, AnItemAtItsCapIsReadOneByteOverIsRefused) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "notes");
  const auto note = tmp.path() / "notes" / kNote;
  struct Case {
    std::uint64_t size;
    bool read;
  };
  for (const Case c : {Case{kNoteCap, true}, Case{kNoteCap + 1, false}}) {
    std::ofstream(note, std::ios::trunc) << "x";
    std::filesystem::resize_file(note, c.size);  // sparse
    const auto source = open_vault(tmp.path());
    std::vector<std::uint8_t> out;
    const auto r = source.read(VaultArea::Notes, kNote, out);
    EXPECT_EQ(r.has_value(), c.read) << c.size;
    EXPECT_EQ(source.check(VaultArea::Notes, kNote).has_value(), c.read) << c.size;
    if (c.read) {
      EXPECT_EQ(out.size(), c.size);
    } else {
      EXPECT_EQ(r.error().refusal, Refusal::TooLarge);
    }
  }
}

// While one thread keeps exchanging the note's entry with a link to a secret
// (or with a FIFO), every read yields the note itself or a refusal.
TEST(VaultSourceDirectory, AnEntrySwappedDuringTheReadIsNeverFollowed) {
  enum class Swap { LinkToSecret, Fifo };
  for (const Swap swap : {Swap::LinkToSecret, Swap::Fifo}) {
    TempDir tmp;
    const auto notes = tmp.path() / "notes";
    std::filesystem::create_directory(notes);
    std::ofstream(notes / kNote) << "the note";
    std::ofstream(tmp.path() / "secret") << "the secret";
    if (swap == Swap::LinkToSecret) {
      std::filesystem::create_symlink(tmp.path() / "secret", notes / "other");
    } else {
      ASSERT_EQ(::mkfifo((notes / "other").c_str(), 0600), 0);
    }
    const auto source = open_vault(tmp.path());
    const int dir = ::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      const std::string name(kNote);
      while (!stop.load(std::memory_order_relaxed))
        (void)::renameat2(dir, name.c_str(), dir, "other", RENAME_EXCHANGE);
    });
    int intact = 0, refused = 0, wrong = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::uint8_t> out;
    while (std::chrono::steady_clock::now() < deadline && wrong == 0) {
      const auto r = source.read(VaultArea::Notes, kNote, out);
      if (r) {
        (std::string(out.begin(), out.end()) == "the note" ? intact : wrong) += 1;
      } else {
        (r.error().refusal ? refused : wrong) += 1;
      }
    }
    stop = true;
    swapper.join();
    ::close(dir);
    EXPECT_EQ(wrong, 0) << "read through the swap, or an I/O error instead of a refusal";
    EXPECT_GT(intact, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST(VaultSourceContainerFile, OnlyARegularFileIsVerified) {
  TempDir tmp;
  const auto fifo = tmp.path() / "backup.kova-backup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& file : {fifo, std::filesystem::path("/dev/null")}) {
    struct Hooks final : VerifyHooks {
      bool ticked = false;
      void tick(std::uint64_t, std::uint64_t, std::string_view) override { ticked = true; }
      std::optional<BackupContainerError> check_cancel() override { return std::nullopt; }
    } hooks;
    const auto source = VaultSource::open_container(file, hooks);
    ASSERT_FALSE(source) << file;
    // Refused as what it is, before a byte is read: not as a short container.
    EXPECT_EQ(source.error().kind, ContainerErrorKind::Io) << file;
    EXPECT_EQ(common::describe(source.error().io()), "not a regular file") << file;
    EXPECT_FALSE(hooks.ticked) << file;
  }
}

}  // namespace
}  // namespace kova::format::test
