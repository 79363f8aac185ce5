// Notes that would take the machine: a document that promises far more text
// than any note holds is refused while it is read, and running out of memory
// is an ordinary failure: of the one note being decoded, or of the run.

#include <gtest/gtest.h>

#include <string>

#include "kova/testing/doc_builder.hpp"
#include "export_fixture.hpp"
#include "kova/common/sanitizers.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;

const std::string kOneFailed =
    "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n";

// AddressSanitizer reserves terabytes of shadow memory at start, which no cap
// on the address space leaves room for.
#ifdef KOVA_ASAN
constexpr bool kCanCapAddressSpace = false;
#else
constexpr bool kCanCapAddressSpace = true;
#endif

// Runs the tool on run's vault with its address space capped at limit_mb.
void exec_capped(ExportRun& run, unsigned limit_mb) {
  run.result = testing::run_process(
      "/bin/sh",
      {"-c", "ulimit -v " + std::to_string(limit_mb * 1024) + " && exec \"$0\" \"$@\"",
       KOVA_DECRYPT_BINARY, run.vault.string(), run.dest.string()},
      {.stdin_data = test::kPipedPassword});
}

TEST(ExportMemory, ANoteThatCannotBeDecodedInTheMemoryAtHandIsKeptRaw) {
  if (!kCanCapAddressSpace)
    GTEST_SKIP() << "an address-space cap and AddressSanitizer exclude each other";
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: kept\n---\nbody\n");
  // Twelve bytes an op at least: 20 M characters need more than the cap,
  // though they are well within what a note may hold.
  const auto big = vault.add_crdt_note(automerge::testing::typed_text(20'000'000, true));
  struct Case {
    const char* name;
    unsigned limit_mb;  // 0: no cap
  };
  for (const Case c : {Case{"no cap", 0}, Case{"capped", 160}}) {
    SCOPED_TRACE(c.name);
    ExportRun run;
    vault.write(run.vault);
    if (c.limit_mb == 0)
      run.exec();
    else
      exec_capped(run, c.limit_mb);
    if (c.limit_mb == 0) {
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(run.tree().at("Untitled.md").size(), 20'000'000u);
    } else {
      // Told apart from a note that does not decrypt: nothing says the key
      // or the note is at fault.
      ASSERT_EQ(run.result.status, 1) << run.result.err;
      EXPECT_EQ(run.result.err,
                kUnlocked + summary(1, 0, 0, 0, 0, 1) + kOneFailed +
                    "kova-decrypt: reason: 1 of them could not be decoded in the memory at hand "
                    "(not a wrong key or damage); _FAILED.txt says which\n");
      const std::string name = common::format_uuid(big) + ".kov";
      EXPECT_EQ(run.tree().at("_FAILED.txt"),
                "The following items could not be exported; what could be read of them is kept "
                "under _undecodable/:\nnotes/" +
                    name + ": not enough memory to decode it\n");
      EXPECT_TRUE(run.tree().contains("_undecodable/" + name));
    }
    EXPECT_EQ(run.tree().at("kept.md"), "---\ntitle: kept\n---\nbody\n");
  }
}

TEST(ExportMemory, RunningOutOfMemoryElsewhereFailsTheRunAndLeavesNothing) {
  if (!kCanCapAddressSpace)
    GTEST_SKIP() << "an address-space cap and AddressSanitizer exclude each other";
  testing::VaultBuilder vault;
  const auto id = vault.add_attachment("big.bin", "application/octet-stream",
                                       testing::Bytes(60'000'000, 0x5a));
  vault.add_note("![[att:" + id + "]]");
  ExportRun run;
  vault.write(run.vault);
  // The attachment alone fills the cap, so copying it out cannot succeed.
  exec_capped(run, 60);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.err, kUnlocked +
                                "kova-decrypt: export failed: an internal error occurred\n"
                                "kova-decrypt: reason: out of memory\n");
  EXPECT_EQ(run.siblings(), std::vector<std::string>{"vault"});
}

TEST(ExportMemory, ADocumentThatPromisesMoreTextThanANoteMayHoldIsRefused) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: kept\n---\nbody\n");
  // A quarter of a megabyte that inflates to 250 M characters.
  const auto bomb = vault.add_crdt_note(automerge::testing::typed_text(250'000'000, true));
  ExportRun run;
  run.run(vault);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 1) + kOneFailed);
  const auto tree = run.tree();
  EXPECT_EQ(tree.at("kept.md"), "---\ntitle: kept\n---\nbody\n");
  EXPECT_TRUE(tree.contains("_undecodable/" + common::format_uuid(bomb) + ".kov"));
}

}  // namespace
}  // namespace kova::decrypt
