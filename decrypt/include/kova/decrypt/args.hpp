#pragma once
// The command line: flags and exactly two positional paths.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kova::decrypt {

struct Args {
  std::string vault_or_backup;  // as typed; empty when help or version is set
  std::string out_dir;          // as typed; empty when help or version is set
  bool help = false;
  bool version = false;  // help wins when both are given
  bool recovery = false;
  bool history = false;
  bool yes = false;
  bool salvage = false;  // a damaged container: read every member that can be located
};

// The 29-line usage text, without a final line terminator.
extern const std::string_view kUsage;

// Turns the arguments (program name excluded) into Args or a one-line error.
[[nodiscard]] std::expected<Args, std::string> parse(std::span<const std::string_view> args);

// An argument in double quotes with \" \\ \0 \t \r \n escapes and \u{..} for
// other non-printable characters.
[[nodiscard]] std::string quote_argument(std::string_view arg);

}  // namespace kova::decrypt
