#include "kova/decrypt/args.hpp"

#include <cstdint>
#include <vector>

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
    "    --yes               Skip the cloud-sync warning when <out-dir> is under a\n"
    "                        known cloud-synced folder (iCloud, Dropbox, ...)\n"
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

// Decodes one UTF-8 code point at s[i]; arguments reaching here are valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Characters shown as \u{..}: control characters and the Unicode format,
// separator and unassigned-looking ranges that would hide in a terminal.
bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xFFFE/U+xFFFF
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
  return false;
}

void append_hex(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(digits[--n]);
}

bool is_flag(std::string_view a, Args& args) {
  if (a == "-h" || a == "--help") return args.help = true;
  if (a == "--recovery") return args.recovery = true;
  if (a == "--history") return args.history = true;
  if (a == "--yes") return args.yes = true;
  return false;
}

}  // namespace

std::string quote_argument(std::string_view arg) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < arg.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(arg, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (is_unprintable(cp)) {
          out += "\\u{";
          append_hex(out, cp);
          out += "}";
        } else {
          out.append(arg.substr(start, i - start));
        }
    }
  }
  out += "\"";
  return out;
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
  if (args.help) return args;
  if (positionals.size() != 2) {
    return std::unexpected("expected <vault-or-backup> and <out-dir>, got " +
                           std::to_string(positionals.size()) + " argument(s)");
  }
  args.vault_or_backup = positionals[0];
  args.out_dir = positionals[1];
  return args;
}

}  // namespace kova::decrypt
