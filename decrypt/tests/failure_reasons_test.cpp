// Failures whose cause used to be lost or misnamed: each prints its fixed
// line, then a reason line that says what was found, and never text from
// inside the vault. (A missing ancestor of the destination that cannot be
// made is in export_faults_test.cpp, which can take away root's override.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "export_fixture.hpp"
#include "kova/protocol/vault_meta.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;

const std::string kPassword = std::string(testing::kTestPassword) + "\n";

struct Case {
  const char* label;
  // Builds the vault (or container) and returns the source path to export.
  std::function<std::filesystem::path(ExportRun&)> setup;
  std::string err;
  std::string dest{};  // the destination to name, when not the run's own
  // Started in a working directory that is removed before the tool runs.
  bool cwd_removed = false;
};

testing::VaultBuilder one_note_vault() {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Secret title\n---\nbody");
  return vault;
}

// The tool started in a working directory that is gone by then: a relative
// destination has no parent directory left to find.
testing::ProcessResult run_in_removed_cwd(ExportRun& run, const std::vector<std::string>& args) {
  const auto gone = run.tmp.path() / "gone";
  std::filesystem::create_directory(gone);
  std::vector<std::string> shell_args = {"-c", "rmdir \"$0\" && exec \"$@\"", gone.string(),
                                         KOVA_DECRYPT_BINARY};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return testing::run_process("/bin/sh", shell_args, {.stdin_data = kPassword, .cwd = gone});
}

TEST(FailureReasons, EachFailurePrintsItsLineAndTheReason) {
  static const std::string kMetaUnreadable(test::kVaultUnreadable);
  std::string attachment;
  const std::vector<Case> cases = {
      {"vault.meta is a link",
       [](ExportRun& run) {
         one_note_vault().write(run.vault);
         std::filesystem::rename(run.vault / "vault.meta", run.tmp.path() / "meta");
         std::filesystem::create_symlink(run.tmp.path() / "meta", run.vault / "vault.meta");
         return run.vault;
       },
       kMetaUnreadable +
           "kova-decrypt: reason: reading vault.meta: a symbolic link, not followed\n"},
      {"vault.meta too large",
       [](ExportRun& run) {
         one_note_vault().write(run.vault);
         std::filesystem::resize_file(run.vault / "vault.meta", protocol::kMaxVaultMetaSize + 1);
         return run.vault;
       },
       kMetaUnreadable +
           "kova-decrypt: reason: reading vault.meta: larger than its format allows\n"},
      {"attachment is a link",
       [&attachment](ExportRun& run) {
         testing::VaultBuilder vault;
         attachment = vault.add_attachment("a.txt", "text/plain", testing::bytes_of("att"));
         vault.add_note("---\ntitle: Embeds\n---\n![[att:" + attachment + "]]");
         vault.write(run.vault);
         const auto blob = run.vault / "attachments" / attachment;
         std::filesystem::rename(blob, run.tmp.path() / "blob");
         std::filesystem::create_symlink(run.tmp.path() / "blob", blob);
         return run.vault;
       },
       kUnlocked + test::summary(1, 0, 0, 0, 0, 1) +
           "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n"
           "kova-decrypt: reason: 1 of them never reached decryption (refused or not readable); "
           "_FAILED.txt says why for each\n"},
      {"container of another protocol version",
       [](ExportRun& run) {
         one_note_vault().write(run.vault);
         auto bytes = testing::build_container(test::container_members(run.vault));
         bytes.at(4) = 0x02;
         const auto backup = run.tmp.path() / "v.kova-backup";
         std::ofstream(backup, std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
         return backup;
       },
       "kova-decrypt: not a valid .kova-backup container: backup container protocol_version "
       "mismatch (expected 0x01)\n"
       "kova-decrypt: reason: protocol_version at offset 4 is 0x02\n"},
      {"destination without a final name",
       [](ExportRun& run) {
         one_note_vault().write(run.vault);
         return run.vault;
       },
       kUnlocked + "kova-decrypt: export failed: destination is invalid\n"
                   "kova-decrypt: reason: /: it has no final name\n",
       "/"},
      {"destination whose parent, the working directory, no longer exists",
       [](ExportRun& run) {
         one_note_vault().write(run.vault);
         return run.vault;
       },
       kUnlocked + "kova-decrypt: export failed: destination is invalid\n"
                   "kova-decrypt: reason: out: it has no parent directory\n",
       "out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExportRun run;
    const auto source = c.setup(run);
    const std::string dest = c.dest.empty() ? run.dest.string() : c.dest;
    const auto r = c.cwd_removed
                       ? run_in_removed_cwd(run, {source.string(), dest})
                       : test::run_tool({source.string(), dest}, {.stdin_data = kPassword});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("Secret title"), std::string::npos);
    if (!attachment.empty()) {
      EXPECT_EQ(r.err.find(attachment), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kova::decrypt
