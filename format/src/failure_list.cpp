/*
 * FailureList gathers four lists of items the export could not carry over whole, and ledger
 * renders them as one text. The add_ methods only append lines that are already formatted. ledger
 * writes the sections in a fixed order: undecrypted, unread, unexported, then damaged members.
 * Each section sits under its header and is skipped when it is empty, and lines keep the order
 * they were added in.
 */
#include "kova/format/failure_list.hpp"

#include "kova/common/text.hpp"

namespace kova::format {

namespace {

constexpr std::string_view kUndecryptedHeader =
    "The following notes and snapshots could not be decrypted and were preserved under "
    "_undecodable/:\n";
constexpr std::string_view kUnreadHeader =
    "The following items were not read, so nothing of them is in this export:\n";
constexpr std::string_view kUnexportedHeader =
    "The following items could not be exported; what could be read of them is kept under "
    "_undecodable/:\n";
constexpr std::string_view kDamagedMembersHeader =
    "The following members of the backup differ from their digests; only what still "
    "authenticated of them was exported:\n";

void append_section(std::string& out, std::string_view header,
                    const std::vector<std::string>& lines) {
  // An empty list writes no header, so a ledger with nothing added is the empty string.
  if (lines.empty()) return;
  out += header;
  for (const auto& line : lines) {
    // Lines come from vault paths and reasons. Each passes through escape_unprintable, and the
    // newline after it separates the entries.
    out += common::escape_unprintable(line);
    out += '\n';
  }
}

}  // namespace

void FailureList::add_undecrypted(std::string kept_name) {
  undecrypted_.push_back(std::move(kept_name));
}

void FailureList::add_unread(std::string_view vault_path, std::string_view reason) {
  unread_.push_back(std::string(vault_path) + ": " + std::string(reason));
}

void FailureList::add_unexported(std::string_view vault_path, std::string_view reason,
                                 std::string_view kept_name) {
  std::string line = std::string(vault_path) + ": " + std::string(reason);
  // Said only when the kept copy's name is not the item's own.
  const auto slash = vault_path.rfind('/');
  // For "notes/a.kov" the item's own name is "a.kov", and a path without '/' is its own name.
  const std::string_view own = slash == std::string_view::npos ? vault_path
                                                               : vault_path.substr(slash + 1);
  // So kept_name "a (1).kov" appends ", kept as a (1).kov", while an empty name or one equal to
  // the own name appends nothing.
  if (!kept_name.empty() && kept_name != own) line += ", kept as " + std::string(kept_name);
  unexported_.push_back(std::move(line));
}

void FailureList::add_damaged_member(std::string_view container_path) {
  damaged_members_.emplace_back(container_path);
}

std::string FailureList::ledger() const {
  std::string out;
  append_section(out, kUndecryptedHeader, undecrypted_);
  append_section(out, kUnreadHeader, unread_);
  append_section(out, kUnexportedHeader, unexported_);
  append_section(out, kDamagedMembersHeader, damaged_members_);
  return out;
}

}  // namespace kova::format
