#pragma once
// Helpers for runs that go wrong on purpose: a snapshot of the vault to prove
// it untouched, the traces a key or credential would leave in text, and the
// tool started so that permission bits bind it even as root.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export_fixture.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/container_builder.hpp"

namespace kova::decrypt::test {

// Relative path -> type, permission bits, modification time and content
// (symbolic links by target), for an exact before/after comparison.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) facts += read_text(entry.path());
    if (S_ISLNK(st.st_mode)) facts += std::filesystem::read_symlink(entry.path()).string();
    out[std::filesystem::relative(entry.path(), root).string()] = facts;
  }
  return out;
}

// A secret and the name a failure message gives it (never its value).
struct Trace {
  std::string needle;
  std::string what;
};

inline std::string hex_of(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Every 8-byte window of the key, raw and as hex of either case, so a key cut
// short or printed in part is found too.
inline void add_key_traces(std::vector<Trace>& traces, std::string_view name,
                           std::span<const std::uint8_t, 32> key) {
  for (std::size_t at = 0; at + 8 <= key.size(); ++at) {
    const auto window = key.subspan(at, 8);
    const std::string where = std::string(name) + " bytes " + std::to_string(at) + "..";
    traces.push_back({std::string(window.begin(), window.end()), where + " raw"});
    const std::string lower = hex_of(window, false);
    const std::string upper = hex_of(window, true);
    traces.push_back({lower, where + " as hex"});
    // A window whose hex has no letters reads the same in either case.
    if (upper != lower) traces.push_back({upper, where + " as upper-case hex"});
  }
}

// The credential whole and every pair of neighbouring words in it: single
// words may occur in ordinary text, any longer run of them may not.
inline void add_text_traces(std::vector<Trace>& traces, std::string_view name,
                            std::string_view text) {
  traces.push_back({std::string(text), std::string(name)});
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    traces.push_back({std::string(words[i]) + " " + std::string(words[i + 1]),
                      std::string(name) + " words " + std::to_string(i) + "-" + std::to_string(i + 1)});
}

// The name of the first trace found in text, if any.
inline std::optional<std::string> leaked(std::string_view text, const std::vector<Trace>& traces) {
  for (const auto& t : traces) {
    if (text.find(t.needle) != std::string_view::npos) return t.what;
  }
  return std::nullopt;
}

// The first trace found in any file under root, named with the file.
inline std::optional<std::string> leaked_in_tree(const std::filesystem::path& root,
                                                 const std::vector<Trace>& traces) {
  if (!std::filesystem::exists(root)) return std::nullopt;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (auto what = leaked(read_text(e.path()), traces))
      return *what + " in " + std::filesystem::relative(e.path(), root).string();
  }
  return std::nullopt;
}

// The tool with permission bits binding it even as root (see ProcessOptions);
// status kCannotDropPrivileges when that cannot be arranged here.
inline testing::ProcessResult run_tool_obeying_permissions(const std::vector<std::string>& args,
                                                           std::string_view credential) {
  return testing::run_process(
      KOVA_DECRYPT_BINARY, args,
      {.stdin_data = std::string(credential), .obey_permission_bits = true});
}

}  // namespace kova::decrypt::test
