// Notes and snapshots decoded on worker threads: the items come back in list
// order, the exported tree is the one a single thread writes, and a stop in
// the middle leaves nothing behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "export_fixture.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/publication.hpp"
#include "kova/testing/item_blobs.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"
#include "ordered_pool.hpp"
#include "staged_files.hpp"

namespace kova::format {
namespace {

TEST(OrderedPool, GivesItemsInOrderAndThrowsEachFailureAtItsOwnItem) {
  for (const unsigned workers : {1u, 2u, 5u}) {
    // Later items finish first, so they are done out of order.
    OrderedPool<std::string> pool(12, workers, [](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds((12 - i) * 200));
      if (i % 5 == 3) throw std::runtime_error("item " + std::to_string(i));
      return std::to_string(i);
    });
    for (std::size_t i = 0; i < 12; ++i) {
      if (i % 5 == 3) {
        EXPECT_THROW((void)pool.take(i), std::runtime_error) << workers << " " << i;
      } else {
        EXPECT_EQ(pool.take(i), std::to_string(i)) << workers;
      }
    }
  }
}

TEST(OrderedPool, RunsOnlyAFewItemsAheadAndStopsWhenDropped) {
  std::atomic<std::size_t> produced{0};
  {
    OrderedPool<int> pool(1000, 3, [&](std::size_t i) {
      ++produced;
      return static_cast<int>(i);
    });
    EXPECT_EQ(pool.take(0), 0);
    EXPECT_EQ(pool.take(1), 1);
    // Give the workers time to fill the window: they must stop there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(produced.load(), 2u + 3u * OrderedPool<int>::kAheadPerWorker);
}

TEST(OrderedPool, StopsClaimingWhileTheItemsWaitingWeighTheBudget) {
  std::atomic<std::size_t> produced{0};
  const auto weigh = [](const std::string& item) { return item.size(); };
  {
    // Every item weighs more than the budget: past the first ones each worker
    // took, none is claimed until the taker takes what waits.
    OrderedPool<std::string> pool(
        1000, 3,
        [&](std::size_t) {
          ++produced;
          return std::string(1000, 'x');
        },
        weigh, 1);
    EXPECT_EQ(pool.take(0).size(), 1000u);
    EXPECT_EQ(pool.take(1).size(), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(produced.load(), 2u + 3u);
  }
  // However heavy, items keep coming: one is always admitted.
  OrderedPool<std::string> pool(
      50, 2, [](std::size_t i) { return std::string(1000 + i, 'x'); }, weigh, 1);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(pool.take(i).size(), 1000 + i);
}

common::UniqueFd create_in(const testing::TempDir& dir, const std::string& name) {
  auto fd = common::create_new_at(common::open_dir(dir.path(), O_RDONLY)->get(), name.c_str());
  if (!fd) throw std::runtime_error("cannot create " + name);
  return std::move(*fd);
}

TEST(FileWriter, FillsEveryFileInOrderAndSetsItsTime) {
  for (const bool threaded : {false, true}) {
    testing::TempDir dir;
    FileWriter writer(threaded);
    // Many small files, then one over the whole queue's byte budget, which
    // is still taken, then small ones again.
    std::vector<std::size_t> sizes(200, 10);
    sizes[100] = FileWriter::kMaxQueuedBytes + 1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto bytes = common::SecureBuffer(sizes[i]);
      bytes[0] = static_cast<std::uint8_t>(i);
      const notes::TimePoint time{1'700'000'000 + static_cast<std::int64_t>(i), 5};
      ASSERT_TRUE(writer.write(create_in(dir, std::to_string(i)), std::move(bytes), time));
    }
    ASSERT_TRUE(writer.finish());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto path = dir.path() / std::to_string(i);
      const auto bytes = common::read_file(path);
      ASSERT_TRUE(bytes) << i;
      EXPECT_EQ(bytes->size(), sizes[i]) << i;
      EXPECT_EQ((*bytes)[0], static_cast<std::uint8_t>(i)) << i;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000 + static_cast<std::int64_t>(i)) << i;
    }
  }
}

TEST(FileWriter, KeepsTheFirstFailureForTheWalk) {
  for (const bool threaded : {false, true}) {
    testing::TempDir dir;
    FileWriter writer(threaded);
    ASSERT_TRUE(writer.write(create_in(dir, "good"), common::SecureBuffer::copy_of("a"), {}));
    // A descriptor that cannot be written.
    const auto read_only = common::open_dir(dir.path(), O_RDONLY);
    ASSERT_TRUE(read_only);
    common::UniqueFd bad(::dup(read_only->get()));
    (void)writer.write(std::move(bad), common::SecureBuffer::copy_of("b"), {});
    // Reported by a later write or at the end, whichever comes first.
    bool reported = false;
    for (int i = 0; i < 100 && !reported; ++i)
      reported = !writer.write(create_in(dir, "later" + std::to_string(i)),
                               common::SecureBuffer::copy_of("c"), {});
    const auto end = writer.finish();
    EXPECT_TRUE(reported || !end) << threaded;
    EXPECT_FALSE(end) << threaded;
  }
}

class CountingHooks : public ExportHooks {
 public:
  explicit CountingHooks(int cancel_at = -1) : remaining_(cancel_at) {}
  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) override {
    ticks_ += std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total) + "\n";
  }
  std::optional<VaultExportError> check_cancel() override {
    if (remaining_-- == 0) return VaultExportError::of(ExportErrorKind::Cancelled);
    return std::nullopt;
  }
  [[nodiscard]] const std::string& ticks() const noexcept { return ticks_; }

 private:
  int remaining_;
  std::string ticks_;
};

testing::Bytes corpus(const std::string& name) {
  auto bytes = common::read_file(std::string(KOVA_SOURCE_DIR) +
                                 "/automerge/tests/fixtures/corpus/" + name + ".automerge");
  if (!bytes) throw std::runtime_error("missing corpus document " + name);
  return *bytes;
}

// Every kind of note and snapshot the walk tells apart, many times over, so
// that the workers' window wraps round several times in each phase.
void build_mixed_vault(testing::VaultBuilder& vault, const std::filesystem::path& dir) {
  std::vector<std::pair<common::Uuid, std::string>> copies;
  for (int round = 0; round < 6; ++round) {
    const std::string n = std::to_string(round);
    // Titles that collide, in folders and in the trash.
    vault.add_note("---\ntitle: Same\nfolder: a/b\nupdated: 2024-03-1" + n +
                   "T10:00:00Z\n---\nbody " + n);
    vault.add_note("---\ntitle: Same\n---\nbody " + n);
    const auto trashed =
        vault.add_note("---\ntitle: Gone " + n + "\ntrashed: 2024-01-02T03:04:05Z\n---\nx");
    // Embeds, rewritten to the names the attachments get.
    const std::uint8_t picture[] = {1, 2, 3};
    const std::string att = vault.add_attachment("photo.png", "image/png", picture);
    vault.add_note("---\ntitle: Pictures\nfolder: a\n---\n![[att:" + att + "|photo.png|w=320]] " +
                   "and ![[att:" + std::string(64, 'f') + "|gone.png]]");
    vault.add_crdt_note(corpus("concurrent-3-save"));
    vault.add_crdt_note(corpus("large-text"));
    vault.add_crdt_note(corpus("shape-list"));  // no text object: kept raw
    const auto not_utf8 = vault.next_note_id();
    const std::uint8_t bad[] = {'a', 0xff, 'b'};
    vault.add_note_with_id(not_utf8, testing::NoteBlobFormat::Markdown, bad);
    const auto garbage = vault.next_note_id();
    vault.add_file("notes/" + common::format_uuid(garbage) + ".kov", "not a sealed note " + n);
    copies.emplace_back(trashed, " (conflicted copy).kov");
    copies.emplace_back(garbage, " 2.kov");
    vault.add_snapshot(common::format_uuid(trashed) + "__2024-01-0" + n + ".kov", trashed,
                       "snapshot " + n);
    vault.add_snapshot(common::format_uuid(not_utf8) + "__bad.kov", not_utf8, "x");
    vault.add_file("snapshots/" + common::format_uuid(garbage) + "__junk" + n + ".kov", "junk");
    vault.add_file("snapshots/no-id-" + n + ".kov", "junk");
  }
  vault.add_file("notes/not-a-note.txt", "x");
  vault.write(dir);
  // A sync service's copies sit beside the note they copy.
  for (const auto& [id, suffix] : copies) {
    const std::string own = common::format_uuid(id);
    std::filesystem::copy_file(dir / "notes" / (own + ".kov"), dir / "notes" / (own + suffix));
  }
}

std::string counters_text(const ExportCounters& c) {
  return std::to_string(c.notes) + " " + std::to_string(c.folders) + " " +
         std::to_string(c.failed) + " " +
         std::to_string(c.trashed) + " " + std::to_string(c.snapshots) + " " +
         std::to_string(c.shortened_folders) + " " + std::to_string(c.conflicting_copies) + " " +
         std::to_string(c.not_notes);
}

// Every path of the tree under root, with the bytes of each file and the
// modification time of each note that sets it.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      const auto bytes = common::read_file(e.path());
      tree[rel] = bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
      if (tree[rel].find("\nupdated: ") != std::string::npos) {
        tree[rel] += "\n@" + std::to_string(std::filesystem::last_write_time(e.path())
                                                 .time_since_epoch()
                                                 .count());
      }
    }
  }
  return tree;
}

// The first path at which two trees differ, "" when they are the same (a
// whole tree is too long to print).
std::string first_difference(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
  for (const auto& [path, bytes] : a) {
    const auto it = b.find(path);
    if (it == b.end()) return path + " (only in the first)";
    if (it->second != bytes) return path;
  }
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) return path + " (only in the second)";
  return "";
}

struct Exported {
  std::map<std::string, std::string> tree;
  std::string counters;
  std::string ticks;
};

Exported export_with(const std::filesystem::path& vault_dir, const std::filesystem::path& dest,
                     const protocol::UnlockedVault& keys, unsigned workers) {
  auto setup = test::directory_export(vault_dir, dest);
  setup.params.include_history = true;
  setup.params.decode_workers = workers;
  CountingHooks hooks;
  auto staged = stage_export_tree(std::move(setup.params), keys, hooks);
  if (!staged) throw std::runtime_error("staging failed");
  auto summary = finalize_export(std::move(*staged), *setup.source, keys, hooks);
  if (!summary) throw std::runtime_error("publication failed");
  return {tree_of(dest), counters_text(summary->counters), hooks.ticks()};
}

TEST(DecodeWorkers, ExportTheTreeOneThreadWrites) {
  testing::VaultBuilder vault;
  testing::TempDir tmp;
  build_mixed_vault(vault, tmp.path() / "vault");
  const auto keys = testing::unlock_built(vault.meta());

  const Exported alone = export_with(tmp.path() / "vault", tmp.path() / "alone", keys, 1);
  // Sanity: the vault holds what the comparison is about.
  EXPECT_TRUE(alone.tree.contains("_FAILED.txt"));
  EXPECT_TRUE(alone.tree.contains("_trash/"));
  EXPECT_TRUE(alone.tree.contains("snapshots/"));
  EXPECT_TRUE(alone.tree.contains("_undecodable/"));
  EXPECT_TRUE(alone.tree.contains("attachments/photo.png"));
  for (const unsigned workers : {2u, 3u, 8u}) {
    const auto dest = tmp.path() / ("pooled-" + std::to_string(workers));
    const Exported pooled = export_with(tmp.path() / "vault", dest, keys, workers);
    EXPECT_EQ(first_difference(pooled.tree, alone.tree), "") << workers << " workers";
    EXPECT_EQ(pooled.counters, alone.counters) << workers << " workers";
    EXPECT_EQ(pooled.ticks, alone.ticks) << workers << " workers";
  }
}

TEST(DecodeWorkers, AStopInTheMiddleLeavesNothingBehind) {
  testing::VaultBuilder vault;
  testing::TempDir tmp;
  build_mixed_vault(vault, tmp.path() / "vault");
  const auto keys = testing::unlock_built(vault.meta());
  auto source = VaultSource::open_directory(tmp.path() / "vault");
  ASSERT_TRUE(source);
  // In the snapshot phase, at its end, and in the note phase.
  for (const int at : {3, 24, 40, 70}) {
    std::string ticks_alone;
    for (const unsigned workers : {1u, 4u}) {
      StageParams params;
      params.source = &*source;
      params.dest = tmp.path() / "out";
      params.include_history = true;
      params.decode_workers = workers;
      CountingHooks hooks(at);
      auto staged = stage_export_tree(std::move(params), keys, hooks);
      ASSERT_FALSE(staged) << at;
      EXPECT_EQ(staged.error(), VaultExportError::of(ExportErrorKind::Cancelled));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1) << at;
      if (workers == 1) ticks_alone = hooks.ticks();
      EXPECT_EQ(hooks.ticks(), ticks_alone) << at << " " << workers;
    }
  }
}

}  // namespace
}  // namespace kova::format
