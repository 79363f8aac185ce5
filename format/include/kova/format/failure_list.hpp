#pragma once
// What an export could not carry over, item by item, and the text of the
// "_FAILED.txt" that lists it. One bad item never stops an export: it is
// listed here and the rest goes on.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kova::format {

class FailureList {
 public:
  // An item that did not decrypt, kept raw in "_undecodable" under kept_name.
  void add_undecrypted(std::string kept_name);
  // An item that was not read at all: its vault path ("notes/{name}") and why.
  void add_unread(std::string_view vault_path, std::string_view reason);
  // An item that was read (or named) but could not be exported: its vault
  // path, why, and the name its bytes were kept under in "_undecodable"
  // (empty when none were).
  void add_unexported(std::string_view vault_path, std::string_view reason,
                      std::string_view kept_name);

  // A member of a salvaged container that differs from its digest; what of it
  // still authenticated was exported, what did not is listed above as well.
  void add_damaged_member(std::string_view container_path);

  [[nodiscard]] bool empty() const noexcept {
    return undecrypted_.empty() && unread_.empty() && unexported_.empty() &&
           damaged_members_.empty();
  }
  // Items that could not be exported (damaged members are not counted: most
  // of them came out whole).
  [[nodiscard]] std::size_t size() const noexcept {
    return undecrypted_.size() + unread_.size() + unexported_.size();
  }
  // Of those, the items never read.
  [[nodiscard]] std::size_t unread_count() const noexcept { return unread_.size(); }
  // The ledger: one section per kind of failure, one line per item, names
  // from the vault with control characters escaped.
  [[nodiscard]] std::string ledger() const;

 private:
  std::vector<std::string> undecrypted_;
  std::vector<std::string> unread_;      // "{path}: {reason}"
  std::vector<std::string> unexported_;  // "{path}: {reason}[, kept as {name}]"
  std::vector<std::string> damaged_members_;
};

}  // namespace kova::format
