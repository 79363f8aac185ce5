#include "kova/decrypt/run.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova/common/cause.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/text.hpp"
#include "kova/decrypt/args.hpp"
#include "kova/decrypt/destination.hpp"
#include "kova/decrypt/password.hpp"
#include "kova/decrypt/source.hpp"
#include "kova/decrypt/unlock.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/publication.hpp"
#include "kova/protocol/primitives.hpp"
#include "interrupt.hpp"
#include "interruptible_hooks.hpp"
#include "output.hpp"
#include "progress_line.hpp"
#include "stale_staging.hpp"

namespace kova::decrypt {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::string_view kVaultUnreadable = "not a valid Kova vault (vault.meta unreadable)";
constexpr std::string_view kDamagedHint =
    "kova-decrypt: the backup is damaged; --salvage exports every item that still authenticates";

int usage_error(std::string_view message) {
  write_stderr("kova-decrypt: " + std::string(message) + "\n\n");
  write_stderr(std::string(kUsage) + "\n");
  return kExitUsage;
}

// The line, then the reason when one is known.
int fail(std::string_view line, const common::Cause& cause = {}) {
  write_stderr("kova-decrypt: " + std::string(line) + "\n");
  if (cause) write_stderr("kova-decrypt: reason: " + common::describe(cause) + "\n");
  return kExitFailure;
}

int export_failed(const format::VaultExportError& error) {
  if (error.kind == format::ExportErrorKind::Cancelled) note_cancel_reported();
  return fail("export failed: " + std::string(format::export_error_message(error)), error.cause);
}

int out_of_memory() {
  return export_failed(format::VaultExportError::because(
      format::ExportErrorKind::Internal, common::Cause::finding({}, "out of memory")));
}

// A libcrypto set up without an algorithm the vault needs (an OPENSSL_CONF
// that loads no default provider).
int libcrypto_lacks(std::string_view algorithm) {
  return fail("could not initialise the cryptographic library",
              common::Cause::finding({}, "libcrypto offers no " + std::string(algorithm) +
                                             " under its configuration"));
}

int cancelled() {
  return export_failed(format::VaultExportError::of(format::ExportErrorKind::Cancelled));
}

bool interrupted() { return interruption_flag() != 0; }

// A listing that yields at least one entry; one that cannot be opened counts as empty.
bool has_entries(const std::filesystem::path& dir) {
  const auto fd = common::open_dir(dir, common::platform::anchor_dir_access());
  if (!fd) return false;
  const auto entries = common::list_dir_at(fd->get());
  return entries && !entries->empty();
}

// Vault areas sealed under a device-local key, which no credential opens.
void report_unreachable(const std::filesystem::path& vault_dir) {
  static constexpr std::pair<std::string_view, std::string_view> kAreas[] = {
      {"captures", "watch-dictated notes"},
      {"pending-shares/sealed", "files shared into the app while locked"},
  };
  for (const auto& [dir, label] : kAreas) {
    if (!has_entries(vault_dir / dir)) continue;
    write_stderr("kova-decrypt: " + std::string(label) + " in " + std::string(dir) +
                 "/ cannot be opened here (sealed under a device-local key); recover them from "
                 "inside the app on the device that made them\n");
  }
}

int source_failed(const SourceError& error) {
  switch (error.kind) {
    case SourceError::Kind::Cancelled: return cancelled();
    case SourceError::Kind::VaultUnreadable: return fail(kVaultUnreadable, error.cause);
    case SourceError::Kind::Failed: break;
  }
  fail(error.text, error.cause);
  if (error.damaged) write_stderr(std::string(kDamagedHint) + "\n");
  return kExitFailure;
}

// "kova-decrypt: {before}{n}{after}", for a count that is not zero.
void report_count(std::string_view before, std::size_t n, std::string_view after) {
  if (n != 0) {
    write_stderr("kova-decrypt: " + std::string(before) + std::to_string(n) + std::string(after) +
                 "\n");
  }
}

// The lines after the closing line: the summary and what the user should
// know of the export; the exit status.
int report_export(const format::ExportSummary& summary, const format::VaultSource& vault,
                  bool closing_written) {
  const format::ExportCounters& c = summary.counters;
  write_stderr("kova-decrypt: exported " + std::to_string(c.notes) + " note(s), " +
               std::to_string(summary.attachments) + " attachment(s), " +
               std::to_string(c.folders) + " folder(s), " + std::to_string(c.trashed) +
               " trashed, " + std::to_string(c.snapshots) + " snapshot(s), " +
               std::to_string(c.failed) + " failed\n");
  // A salvaged export is not a clean one, even where every item authenticated.
  const std::size_t mismatched = vault.mismatched_members().size();
  report_count("", mismatched,
               " member(s) of the backup differ from their digests; only what still "
               "authenticates was exported from them; see _FAILED.txt");
  report_count("the folder path of ", c.shortened_folders,
               " note(s) was too deep or too long and was cut to the levels that fit");
  report_count("", c.conflicting_copies, " conflicting copies exported beside their notes");
  report_count("", c.not_notes, " other file(s) in notes/ are not notes and were left out");
  if (c.failed != 0) {
    write_stderr("kova-decrypt: " + std::to_string(c.failed) +
                 " item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n");
    // Those never read are not decryption failures; the line above cannot say so.
    if (c.unread != 0) {
      write_stderr("kova-decrypt: reason: " + std::to_string(c.unread) +
                   " of them never reached decryption (refused or not readable); "
                   "_FAILED.txt says why for each\n");
    }
    // Nor are those the memory at hand could not hold: the user is not to
    // suspect the key or the vault, and may try again with more memory.
    if (c.out_of_memory != 0) {
      write_stderr("kova-decrypt: reason: " + std::to_string(c.out_of_memory) +
                   " of them could not be decoded in the memory at hand (not a wrong key or "
                   "damage); _FAILED.txt says which\n");
    }
    return kExitFailure;
  }
  return closing_written && mismatched == 0 ? kExitOk : kExitFailure;
}

// Everything after the destination is prepared: source, unlock, staging,
// publication, reports. Objects are declared so that they are released in
// the required order: keys first, then the source.
int export_vault(const Args& a, const Credential& credential, const std::filesystem::path& dest,
                 SourceLookup lookup, PreparedDestination& prepared, bool& published) {
  auto progress = ProgressLine::on_terminal();
  ProgressLine* const status_line = progress ? &*progress : nullptr;
  InterruptibleVerifyHooks verify_hooks(interruption_flag(), status_line);
  auto source = open_source(a.vault_or_backup, std::move(lookup), verify_hooks,
                            a.salvage ? format::ContainerCheck::Salvage : format::ContainerCheck::Whole);
  if (progress) progress->erase();  // the key derivation writes its own line
  if (!source) return source_failed(source.error());
  const format::VaultSource& vault = source->vault;
  // Key derivation cannot stop half-way; a request made during it is
  // acknowledged on a terminal at once and honoured as soon as it is done.
  if (interrupted()) return cancelled();

  const auto secret = credential.text.span();
  const volatile std::sig_atomic_t* flag = &interruption_flag();
  auto unlocked = credential.kind == Credential::Kind::Phrase
                      ? unlock_with_phrase(vault, secret, flag)
                      : unlock_with_password(vault, secret, flag);
  if (!unlocked) {
    return fail(unlocked.error() == UnlockError::Kind::WrongCredential
                    ? "wrong password/phrase, or the vault is damaged"
                    : kVaultUnreadable,
                unlocked.error().cause);
  }
  if (interrupted()) return cancelled();

  // Before the parent is taken: it carries why the empty directory stayed.
  prepared.clear_placeholder();
  format::StageParams params;
  params.source = &vault;
  // A container is a file: no destination lies inside it.
  if (auto root = vault.as_forbidden_root()) params.forbidden_roots = {std::move(*root)};
  params.dest = dest;
  params.parent = prepared.parent();
  params.include_history = a.history;

  InterruptibleExportHooks hooks(interruption_flag(), status_line);
  auto staged = format::stage_export_tree(std::move(params), *unlocked, hooks);
  if (!staged) {
    if (progress) progress->erase();
    return export_failed(staged.error());
  }
  auto summary = format::finalize_export(std::move(*staged), vault, *unlocked, hooks);
  if (progress) progress->erase();
  if (!summary) return export_failed(summary.error());
  published = true;

  if (source->vault_dir) report_unreachable(*source->vault_dir);
  // A script reads this line to learn where the export went; losing it is a failure.
  const auto closing = write_stdout(closing_line(dest) + "\n");
  if (!closing) {
    write_stderr("kova-decrypt: could not write to standard output: " +
                 common::describe(closing.error()) + "; the export is published at " +
                 path_text(dest) + "\n");
  }
  return report_export(*summary, vault, closing.has_value());
}

// Out of memory while the credential is read (the phrase check hashes) is a
// failed read, not an exception out of main.
std::expected<Credential, std::string> read_credential_in_memory(bool recovery) {
  try {
    return read_credential(recovery);
  } catch (const std::bad_alloc&) {
    return std::unexpected("read credential: " +
                           common::describe(common::IoError::from_errno(ENOMEM)));
  }
}

// The text of --help or --version, on standard output.
int print_info(const std::string& text) {
  if (const auto written = write_stdout(text); !written)
    return fail("could not write to standard output: " + common::describe(written.error()));
  return kExitOk;
}

}  // namespace

int run(std::span<char*> argv) {
  common::platform::fix_malloc_thresholds();
  if (sodium_init() < 0) return fail("could not initialise the cryptographic library");

  std::vector<std::string_view> args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg(argv[i]);
    // Arguments are text; a path that is not UTF-8 would be mangled silently.
    if (!common::is_valid_utf8(arg)) {
      return usage_error("argument " + std::to_string(i) + " is not valid UTF-8: " +
                         quote_argument(common::lossy_utf8(arg)));
    }
    args.push_back(arg);
  }

  auto parsed = parse(args);
  if (!parsed) return usage_error(parsed.error());
  const Args& a = *parsed;
  if (a.help) return print_info(std::string(kUsage) + "\n");
  if (a.version) return print_info("kova-decrypt " KOVA_VERSION "\n");
  // Before the credential is asked for: without these algorithms no vault opens.
  if (const auto missing = protocol::unsupported_algorithm()) return libcrypto_lacks(*missing);

  // The credential comes first, even when the destination will be refused.
  const auto credential = read_credential_in_memory(a.recovery);
  if (!credential) return fail(credential.error());
  // Only now: at the prompt its own handlers restore the terminal and let
  // the signal end the process, since nothing exists yet to clean up.
  catch_interruptions();

  const std::filesystem::path dest = absolutize(a.out_dir);
  if (const auto cloud = detect_cloud_root(dest); cloud && !a.yes) {
    write_stderr("kova-decrypt: " + path_text(dest) + " is under " + std::string(*cloud) +
                 ", which syncs to the cloud.\nYour notes would be uploaded as plaintext. "
                 "Re-run with --yes to proceed anyway.\n");
    return kExitFailure;
  }

  // The source directory is opened once, before the destination is checked
  // against it; the export then reads through the same descriptor.
  SourceLookup lookup = look_up_source(a.vault_or_backup);
  const std::filesystem::path source_path(a.vault_or_backup);
  std::optional<VaultDirectory> vault_dir;
  if (lookup.dir) vault_dir.emplace(VaultDirectory{lookup.dir->get(), source_path});
  auto prepared = prepare_destination(dest, vault_dir);
  if (!prepared) {
    if (prepared.error().kind == PrepareError::Kind::InsideVault)
      return export_failed(format::VaultExportError::of(format::ExportErrorKind::DestinationNotAllowed));
    // The line carries the operating system's error; the reason adds which
    // missing ancestor it was met on, without saying the error again.
    const common::Cause& cause = prepared.error().cause;
    const common::IoError* io = cause.io_error();
    fail("could not create " + path_text(dest) + ": " +
         (io != nullptr ? common::describe(*io) : ""));
    write_stderr("kova-decrypt: reason: " + std::string(cause.what()) + "\n");
    return kExitFailure;
  }
  if (const auto parent = prepared->parent()) {
    for (const auto& stale : stale_staging_dirs(*parent)) {
      write_stderr("kova-decrypt: warning: " + path_text(stale) +
                   " was left by an interrupted export and may hold plaintext; "
                   "delete it once nothing in it is needed\n");
    }
  }
  bool published = false;
  int status = kExitFailure;
  // Out of memory outside one note's decoding ends the run like any failure:
  // unwinding removes the staging directory and wipes the keys.
  try {
    status = export_vault(a, *credential, dest, std::move(lookup), *prepared, published);
  } catch (const std::bad_alloc&) {
    status = out_of_memory();
  } catch (const std::length_error&) {
    status = out_of_memory();
  }
  if (!published) prepared->undo();
  return status;
}

}  // namespace kova::decrypt
