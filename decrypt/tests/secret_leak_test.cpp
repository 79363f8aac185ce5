// No run of the tool, however it ends, shows the credential or a key on its
// output streams or writes a key into the exported tree.

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::Trace;

constexpr std::string_view kPassword = "Quill-73 harbour lantern Vexa";
constexpr std::string_view kWrongPassword = "Quill-73 harbour lantern Vexb";
// Valid phrases; the vault's own is testing::kTestPhrase.
constexpr std::string_view kWrongPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr std::string_view kTypoPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yelow";

enum class Damage { None, UndecodableNote, MissingAttachment };

struct Scenario {
  std::string name;
  std::vector<std::string> flags;
  std::string_view credential;
  Damage damage = Damage::None;
  bool container = false;
  int status = 0;
};

testing::VaultBuilder build_vault(Damage damage) {
  testing::VaultBuilder vault(
      {.layout = protocol::VaultLayout::V2Group, .password = std::string(kPassword)});
  const auto id = vault.add_attachment("scan.png", "image/png", testing::bytes_of("png bytes"));
  const auto note = vault.add_note("---\ntitle: Plan\nfolder: Work\n---\n![[att:" + id + "]]");
  vault.add_snapshot(common::format_uuid(note) + "__" + common::format_uuid(vault.next_note_id()) + ".kov",
                     note, "earlier");
  if (damage == Damage::UndecodableNote)
    vault.add_file("notes/" + common::format_uuid(vault.next_note_id()) + ".kov", "not a blob");
  if (damage == Damage::MissingAttachment) {
    const std::string absent(64, 'c');
    vault.add_catalog_entry(absent, {"gone.pdf", "application/pdf", 3});
    vault.add_note("![[att:" + absent + "]]");
  }
  return vault;
}

std::vector<Trace> secrets_of(const testing::VaultBuilder& vault) {
  std::vector<Trace> traces;
  test::add_text_traces(traces, "password", kPassword);
  test::add_text_traces(traces, "wrong password", kWrongPassword);
  test::add_text_traces(traces, "phrase", testing::kTestPhrase);
  test::add_text_traces(traces, "wrong phrase", kWrongPhrase);
  test::add_text_traces(traces, "mistyped phrase", kTypoPhrase);
  test::add_key_traces(traces, "root key", vault.meta().root_key.span());
  test::add_key_traces(traces, "items key", vault.meta().items_key.span());
  test::add_key_traces(traces, "group key", vault.meta().group_key->span());
  return traces;
}

TEST(SecretLeaks, NoRunShowsTheCredentialOrAKey) {
  const std::vector<Scenario> scenarios = {
      {"password", {"--history"}, kPassword},
      {"wrong password", {}, kWrongPassword, Damage::None, false, 1},
      {"phrase", {"--recovery"}, testing::kTestPhrase},
      {"wrong phrase", {"--recovery"}, kWrongPhrase, Damage::None, false, 1},
      {"mistyped phrase", {"--recovery"}, kTypoPhrase, Damage::None, false, 1},
      {"container", {"--history"}, kPassword, Damage::None, true},
      {"undecodable note", {}, kPassword, Damage::UndecodableNote, false, 1},
      {"failing export", {}, kPassword, Damage::MissingAttachment, false, 1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    const testing::VaultBuilder vault = build_vault(s.damage);
    const std::vector<Trace> traces = secrets_of(vault);
    ExportRun run;
    vault.write(run.vault);
    const std::string credential = std::string(s.credential) + "\n";
    if (s.container) {
      const auto backup = run.tmp.path() / "v.kova-backup";
      ASSERT_TRUE(testing::write_container_file(backup, test::container_members(run.vault)));
      auto args = s.flags;
      args.push_back(backup.string());
      args.push_back(run.dest.string());
      run.result = test::run_tool(args, {.stdin_data = credential,
                                         .env = {{"TMPDIR", run.tmp.path().string()}}});
    } else {
      run.exec(s.flags, credential);
    }
    EXPECT_EQ(run.result.status, s.status) << run.result.err;
    EXPECT_EQ(test::leaked(run.result.out, traces), std::nullopt) << "on standard output";
    EXPECT_EQ(test::leaked(run.result.err, traces), std::nullopt) << "on standard error";
    EXPECT_EQ(test::leaked_in_tree(run.dest, traces), std::nullopt);
    if (s.status == 0) {
      EXPECT_TRUE(std::filesystem::exists(run.dest / "Work" / "Plan.md"));
    }
  }
}

// The check itself finds what it looks for, so a pass above means something.
TEST(SecretLeaks, TracesFindKeysAndWordRuns) {
  const testing::VaultBuilder vault = build_vault(Damage::None);
  const std::vector<Trace> traces = secrets_of(vault);
  const auto key = vault.meta().items_key.span();
  // The key is random: take the first window from byte 3 whose hex has a letter.
  std::size_t at = 3;
  while (at + 9 < key.size() &&
         test::hex_of(key.subspan(at, 8), true) == test::hex_of(key.subspan(at, 8), false))
    ++at;
  EXPECT_EQ(test::leaked("x" + test::hex_of(key.subspan(at, 9), true) + "y", traces),
            "items key bytes " + std::to_string(at) + ".. as upper-case hex");
  EXPECT_EQ(test::leaked(std::string(key.begin() + 20, key.end()), traces),
            "items key bytes 20.. raw");
  EXPECT_EQ(test::leaked("the lantern Vexa shines", traces), "password words 2-3");
  EXPECT_EQ(test::leaked("year wave", traces), "phrase words 3-4");
  EXPECT_EQ(test::leaked("a lantern, a harbour, thank you", traces), std::nullopt);
}

}  // namespace
}  // namespace kova::decrypt
