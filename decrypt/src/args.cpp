#include "kova/decrypt/args.hpp"

#include <cstdint>
#include <vector>

#include "kova/common/text.hpp"

namespace kova::decrypt {

const std::string_view kUsage =
    "kova-decrypt: export a Kova vault to plain markdown without the app installed\n"
    "\n"
    "USAGE:\n"
    "    kova-decrypt [--recovery] [--history] [--yes] <vault-or-backup> <out-dir>\n"
    "\n"
    "ARGUMENTS:\n"
    "    <vault-or-backup>   A vault directory, or a .kova-backup container file\n"
    "    <out-dir>           Where the plain markdown tree is written\n"
    "\n"
    "OPTIONS:\n"
    "    --recovery          Unlock with the 24-word recovery phrase instead of\n"
    "                        the master password\n"
    "    --history           Also export note snapshots (version history)\n"
    "    --salvage           Export what still authenticates from a damaged backup\n"
    "    --yes               Skip the cloud-sync warning when <out-dir> is under a\n"
    "                        known cloud-synced folder (iCloud, Dropbox, ...)\n"
    "    -V, --version       Print the version and exit\n"
    "\n"
    "The master password (or recovery phrase) is read from the terminal with echo\n"
    "off, or piped on stdin for scripting. There is no --password flag and no\n"
    "KOVA_PASSWORD environment variable, so the credential never appears in a\n"
    "process listing and interactive entry never lands in shell history. A piped\n"
    "credential inherits the pipe's own exposure: `echo SECRET |` puts the secret\n"
    "in the invoking shell's history and in the echo process argv. Prefer a\n"
    "file-descriptor redirect or a file only the owner can read.\n"
    "\n"
    "The source of this tool is not yet public, so the binary cannot be\n"
    "independently verified. It exports your vault to plain markdown without the\n"
    "app installed; it does not claim to work without us.";

namespace {

bool is_flag(std::string_view a, Args& args) {
  if (a == "-h" || a == "--help") return args.help = true;
  if (a == "-V" || a == "--version") return args.version = true;
  if (a == "--recovery") return args.recovery = true;
  if (a == "--history") return args.history = true;
  if (a == "--yes") return args.yes = true;
  if (a == "--salvage") return args.salvage = true;
  return false;
}

}  // namespace

std::string quote_argument(std::string_view arg) {
  return "\"" + common::escape_unprintable(arg, '"') + "\"";
}

std::expected<Args, std::string> parse(std::span<const std::string_view> argv) {
  Args args;
  std::vector<std::string_view> positionals;
  for (const std::string_view a : argv) {
    if (is_flag(a, args)) continue;
    if (a.size() >= 2 && a.substr(0, 2) == "--")
      return std::unexpected("unknown option " + quote_argument(a));
    positionals.push_back(a);
  }
  if (args.help || args.version) return args;
  if (positionals.size() != 2) {
    return std::unexpected("expected <vault-or-backup> and <out-dir>, got " +
                           std::to_string(positionals.size()) + " argument(s)");
  }
  args.vault_or_backup = positionals[0];
  args.out_dir = positionals[1];
  return args;
}

}  // namespace kova::decrypt
