#include "kova/decrypt/run.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include "kova/common/text.hpp"
#include "kova/decrypt/args.hpp"
#include "kova/decrypt/destination.hpp"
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

  const std::filesystem::path dest = absolutize(a.out_dir);
  if (const auto cloud = detect_cloud_root(dest); cloud && !a.yes) {
    write_stderr("kova-decrypt: " + path_text(dest) + " is under " + std::string(*cloud) +
                 ", which syncs to the cloud.\nYour notes would be uploaded as plaintext. "
                 "Re-run with --yes to proceed anyway.\n");
    return kExitFailure;
  }

  return fail("exporting is not available in this build yet");
}

}  // namespace kova::decrypt
