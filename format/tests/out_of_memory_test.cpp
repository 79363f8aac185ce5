// A note or snapshot that cannot be decoded in the memory at hand is not one
// that does not decrypt: it is listed apart, with its reason, kept raw, and
// counted on its own, and the export goes on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "export_fixture.hpp"
#include "kova/common/fs.hpp"
#include "kova/format/publication.hpp"
#include "kova/testing/libcrypto_memory.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "kova/testing/vault_builder.hpp"
#include "notes/decode_testing.hpp"

namespace kova::format {
namespace {

// Running out of memory is played by the decode of one chosen note id, which
// also names that note's snapshots.
common::Uuid g_starved{};

void starve(const common::Uuid& note_id) {
  if (note_id == g_starved) throw std::bad_alloc();
}

std::string file_text(const std::filesystem::path& path) {
  const auto bytes = common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

TEST(OutOfMemory, ANoteOrSnapshotThatRanOutOfMemoryIsListedApartAndKeptRaw) {
  testing::VaultBuilder vault;
  const auto starved = vault.add_note("---\ntitle: starved\n---\nbody\n");
  const auto kept = vault.add_note("---\ntitle: kept\n---\nbody\n");
  const auto garbage = vault.next_note_id();
  const std::string garbage_name = common::format_uuid(garbage) + ".kov";
  vault.add_file("notes/" + garbage_name, "not a sealed note");
  const std::string starved_name = common::format_uuid(starved) + ".kov";
  const std::string starved_snapshot = common::format_uuid(starved) + "__1.kov";
  const std::string kept_snapshot = common::format_uuid(kept) + "__1.kov";
  vault.add_snapshot(starved_snapshot, starved, "earlier");
  vault.add_snapshot(kept_snapshot, kept, "earlier");
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  const auto keys = testing::unlock_built(vault.meta());

  g_starved = starved;
  notes::set_before_decode_for_testing(starve);
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const auto dest = tmp.path() / ("out-" + std::to_string(workers));
    auto setup = test::directory_export(tmp.path() / "vault", dest);
    setup.params.include_history = true;
    setup.params.decode_workers = workers;
    test::QuietHooks hooks;
    auto staged = stage_export_tree(std::move(setup.params), keys, hooks);
    ASSERT_TRUE(staged);
    auto summary = finalize_export(std::move(*staged), *setup.source, keys, hooks);
    ASSERT_TRUE(summary);

    const ExportCounters& c = summary->counters;
    EXPECT_EQ(c.notes, 1u);
    EXPECT_EQ(c.snapshots, 1u);
    EXPECT_EQ(c.failed, 3u);
    EXPECT_EQ(c.out_of_memory, 2u);
    EXPECT_EQ(c.unread, 0u);
    EXPECT_EQ(file_text(dest / "_FAILED.txt"),
              "The following notes and snapshots could not be decrypted and were preserved "
              "under _undecodable/:\n" +
                  garbage_name +
                  "\nThe following items could not be exported; what could be read of them "
                  "is kept under _undecodable/:\nsnapshots/" +
                  starved_snapshot + ": not enough memory to decode it\nnotes/" + starved_name +
                  ": not enough memory to decode it\n");
    // Byte for byte as in the vault, so that another run can read them.
    EXPECT_EQ(file_text(dest / "_undecodable" / starved_name),
              file_text(tmp.path() / "vault/notes" / starved_name));
    EXPECT_EQ(file_text(dest / "_undecodable" / starved_snapshot),
              file_text(tmp.path() / "vault/snapshots" / starved_snapshot));
    EXPECT_EQ(file_text(dest / "kept.md"), "---\ntitle: kept\n---\nbody\n");
    EXPECT_EQ(file_text(dest / "snapshots" / kept_snapshot), "earlier");
  }
  notes::set_before_decode_for_testing(nullptr);
}

// libcrypto refuses every allocation while the chosen note decodes, and
// allows them again from the next note's decode on, on that thread.
void starve_libcrypto(const common::Uuid& note_id) {
  testing::libcrypto_allocations_left = note_id == g_starved ? 0 : -1;
}

// Exits 0 when a note whose decryption libcrypto had no memory for is listed
// as short of memory, not as a note that does not decrypt, and the next note
// is exported.
[[noreturn]] void export_with_libcrypto_starved(unsigned workers) {
  if (!testing::govern_libcrypto_allocations()) std::_Exit(2);
  testing::VaultBuilder vault;
  g_starved = vault.add_note("---\ntitle: starved\n---\nbody\n");
  vault.add_note("---\ntitle: kept\n---\nbody\n");  // decoded after it: ids rise
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  const auto keys = testing::unlock_built(vault.meta());
  notes::set_before_decode_for_testing(starve_libcrypto);
  const auto dest = tmp.path() / "out";
  auto setup = test::directory_export(tmp.path() / "vault", dest);
  setup.params.decode_workers = workers;
  test::QuietHooks hooks;
  auto staged = stage_export_tree(std::move(setup.params), keys, hooks);
  if (!staged) std::_Exit(3);
  auto summary = finalize_export(std::move(*staged), *setup.source, keys, hooks);
  if (!summary) std::_Exit(3);
  const std::string starved_name = common::format_uuid(g_starved) + ".kov";
  const bool listed =
      file_text(dest / "_FAILED.txt") ==
      "The following items could not be exported; what could be read of them is kept under "
      "_undecodable/:\nnotes/" + starved_name + ": not enough memory to decode it\n";
  const bool kept = file_text(dest / "kept.md") == "---\ntitle: kept\n---\nbody\n";
  std::_Exit(listed && kept && summary->counters.out_of_memory == 1 ? 0 : 4);
}

TEST(OutOfMemory, ANoteLibcryptoHadNoMemoryForIsListedAsShortOfMemory) {
  // A child started afresh: libcrypto takes allocation hooks only before it first allocates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    EXPECT_EXIT(export_with_libcrypto_starved(workers), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kova::format
