#pragma once
// End-to-end export runs: a vault built in a temporary directory, the tool
// run on it with the password piped, and the exported tree read back.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli.hpp"
#include "kova/testing/container_builder.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"

namespace kova::decrypt::test {

// Relative path -> content; directories appear with a trailing "/".
using Tree = std::map<std::string, std::string>;

inline Tree read_tree(const std::filesystem::path& root) {
  Tree tree;
  if (!std::filesystem::exists(root)) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = read_text(entry.path());
    }
  }
  return tree;
}

// The vault directory as container members (the container builder sorts them).
inline std::vector<testing::ContainerMember> container_members(const std::filesystem::path& dir) {
  std::vector<testing::ContainerMember> members;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto text = read_text(e.path());
    members.push_back({std::filesystem::relative(e.path(), dir).string(),
                       testing::Bytes(text.begin(), text.end())});
  }
  return members;
}

// The test password as typed on a pipe.
inline const std::string kPipedPassword = std::string(testing::kTestPassword) + "\n";

struct ExportRun {
  testing::TempDir tmp;
  std::filesystem::path vault = tmp.path() / "vault";
  std::filesystem::path dest = tmp.path() / "out";
  testing::ProcessResult result;

  // Builds the vault and exports it; extra flags go before the paths.
  void run(const testing::VaultBuilder& builder, std::vector<std::string> flags = {},
           std::string credential = kPipedPassword) {
    builder.write(vault);
    exec(std::move(flags), std::move(credential));
  }
  void exec(std::vector<std::string> flags = {},
            std::string credential = kPipedPassword) {
    flags.push_back(vault.string());
    flags.push_back(dest.string());
    result = run_tool(flags, {.stdin_data = std::move(credential)});
  }
  [[nodiscard]] Tree tree() const { return read_tree(dest); }
  // Nothing but the vault and (when present) the destination beside it.
  [[nodiscard]] std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  [[nodiscard]] std::string closing() const {
    return "Exported plaintext to: " + dest.string() + "\n";
  }
};

inline const std::string kUnlocked = "Deriving the vault key (Argon2id, ~1-3 s)... done\n";

// The line that follows a failure caused by the operating system.
inline std::string reason(std::string_view what, std::string_view os_error) {
  return "kova-decrypt: reason: " + std::string(what) + ": " + std::string(os_error) + "\n";
}
// How a reason names the staging directory beside dest.
inline std::string staging_of(const std::filesystem::path& dest) {
  return dest.string() + ".staging-\u2026";
}

inline std::string summary(unsigned notes, unsigned attachments, unsigned folders,
                           unsigned trashed, unsigned snapshots, unsigned failed) {
  return "kova-decrypt: exported " + std::to_string(notes) + " note(s), " +
         std::to_string(attachments) + " attachment(s), " + std::to_string(folders) +
         " folder(s), " + std::to_string(trashed) + " trashed, " + std::to_string(snapshots) +
         " snapshot(s), " + std::to_string(failed) + " failed\n";
}

}  // namespace kova::decrypt::test
