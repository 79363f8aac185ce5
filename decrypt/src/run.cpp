#include "kova/decrypt/run.hpp"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kova/common/text.hpp"
#include "kova/decrypt/args.hpp"
#include "kova/decrypt/destination.hpp"
#include "kova/decrypt/password.hpp"
#include "kova/decrypt/source.hpp"
#include "kova/decrypt/unlock.hpp"
#include "kova/format/export_error.hpp"
#include "output.hpp"

namespace kova::decrypt {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage_error(std::string_view message) {
  write_stderr("kova-decrypt: " + std::string(message) + "\n\n");
  write_stderr(std::string(kUsage) + "\n");
  return kExitUsage;
}

int fail(std::string_view line) {
  write_stderr("kova-decrypt: " + std::string(line) + "\n");
  return kExitFailure;
}

int export_failed(const format::VaultExportError& error) {
  return fail("export failed: " + std::string(format::export_error_message(error)));
}

std::optional<std::filesystem::path> directory_source(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::filesystem::path(source);
  return std::nullopt;
}

// Everything after the destination is prepared: source, unlock, staging,
// publication, reports. Objects are declared so that they are released in
// the required order: keys first, then the temporary directory.
int export_vault(const Args& a, const Credential& credential, const std::filesystem::path& dest,
                 PreparedDestination& prepared, bool& published) {
  auto source = open_source(a.vault_or_backup);
  if (!source) return fail(source.error());
  const std::filesystem::path& vault_dir = source->vault_dir;

  const auto secret = credential.text.span();
  auto unlocked = credential.kind == Credential::Kind::Phrase
                      ? unlock_with_phrase(vault_dir, secret)
                      : unlock_with_password(vault_dir, secret);
  if (!unlocked) {
    return fail(unlocked.error() == UnlockError::WrongCredential
                    ? "wrong password/phrase, or the vault is damaged"
                    : "not a valid Kova vault (vault.meta unreadable)");
  }

  (void)prepared;
  (void)dest;
  (void)published;
  return fail("exporting is not available in this build yet");
}

}  // namespace

int run(std::span<char*> argv) {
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
  if (a.help) {
    write_stdout(std::string(kUsage) + "\n");
    return kExitOk;
  }

  // The credential comes first, even when the destination will be refused.
  const auto credential = read_credential(a.recovery);
  if (!credential) return fail(credential.error());

  const std::filesystem::path dest = absolutize(a.out_dir);
  if (const auto cloud = detect_cloud_root(dest); cloud && !a.yes) {
    write_stderr("kova-decrypt: " + path_text(dest) + " is under " + std::string(*cloud) +
                 ", which syncs to the cloud.\nYour notes would be uploaded as plaintext. "
                 "Re-run with --yes to proceed anyway.\n");
    return kExitFailure;
  }

  auto prepared = prepare_destination(dest, directory_source(a.vault_or_backup));
  if (!prepared) {
    if (prepared.error().kind == PrepareError::Kind::InsideVault)
      return export_failed(format::VaultExportError::of(format::ExportErrorKind::DestinationNotAllowed));
    return fail("could not create " + path_text(dest) + ": " + common::describe(prepared.error().io));
  }
  bool published = false;
  const int status = export_vault(a, *credential, dest, *prepared, published);
  if (!published) prepared->undo();
  return status;
}

}  // namespace kova::decrypt
