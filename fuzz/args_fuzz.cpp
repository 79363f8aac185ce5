// The command line: the input split on NUL bytes into arguments.

#include "fuzz_support.hpp"
#include "kova/common/text.hpp"
#include "kova/decrypt/args.hpp"

namespace {

// Quoted text goes to the terminal: it must carry no control character of its own.
bool is_terminal_safe(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return kova::common::is_valid_utf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string_view> args;
  bool all_utf8 = true;
  for (std::size_t pos = 0; pos <= input.size();) {
    const std::size_t nul = input.find('\0', pos);
    const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
    args.push_back(input.substr(pos, end - pos));
    all_utf8 = all_utf8 && common::is_valid_utf8(args.back());
    pos = end + 1;
  }
  // As the tool does: only valid UTF-8 reaches the parser, anything else is quoted lossily.
  for (const std::string_view arg : args) {
    const std::string quoted = decrypt::quote_argument(
        common::is_valid_utf8(arg) ? std::string(arg) : common::lossy_utf8(arg));
    fuzz::check(is_terminal_safe(quoted), "quoted argument is not safe to print");
  }
  if (!all_utf8) return 0;
  const auto parsed = decrypt::parse(args);
  if (!parsed) {
    fuzz::check(is_terminal_safe(parsed.error()), "error text is not safe to print");
  } else if (!parsed->help) {
    fuzz::check(!parsed->vault_or_backup.starts_with("--") && !parsed->out_dir.starts_with("--"),
                "an option was taken as a path");
  }
  return 0;
}
