/*
 * Sorts a container member path into its allowlisted family and returns that family's size cap.
 * member_path_family first rejects paths that break the shape rules or are not UTF-8. It then
 * tries the exact fixed names, then the fixed-length notes/ and snapshots/ patterns built from
 * lower-case UUIDs, then the hex-named attachments, chats and memories. The first match wins.
 */
#include "member_path.hpp"

#include <array>
#include <string_view>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/text.hpp"

namespace kova::format {
namespace {

using Kind = ContainerErrorKind;

struct FixedFamily {
  std::string_view path;
  std::uint64_t cap;
};

constexpr std::array<FixedFamily, 8> kFixedFamilies{{
    {"vault.meta", kMetaCap},
    {"vault.prefs", kPrefsCap},
    {"vault.dictionary", 4'194'370},
    {"vault.themes", 4'194'370},
    {"vault.attachments", kCatalogCap},
    {"vault.chats", 4'194'370},
    {"vault.agent-memory", 1'048'642},
    {"vault.personality", 262'210},
}};

constexpr std::uint64_t kChatCap = 17'825'792;
constexpr std::uint64_t kMemoryCap = 262'210;

bool is_lower_uuid(std::string_view s) noexcept {
  return common::parse_uuid(s, common::HexCase::Lower).has_value();
}

// prefix + HEX-n and nothing else.
bool is_prefixed_hex(std::string_view path, std::string_view prefix, std::size_t digits) noexcept {
  return path.size() == prefix.size() + digits && path.starts_with(prefix) &&
         common::is_lower_hex(path.substr(prefix.size()));
}

bool breaks_shape_rules(std::string_view path) noexcept {
  // Empty paths, paths longer than kContainerMaxPathLength, and any backslash or NUL byte are
  // rejected before the path is split.
  if (path.empty() || path.size() > kContainerMaxPathLength) return true;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return true;
  // Splitting at '/' also catches a leading, trailing or doubled '/' as an empty component.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // For example, "notes//x" yields an empty part between the slashes and "a/./b" yields ".";
    // both are rejected.
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::expected<MemberFamily, ContainerErrorKind> member_path_family(
    std::span<const std::uint8_t> bytes) noexcept {
  const std::string_view path = common::as_text(bytes);
  if (breaks_shape_rules(path) || !common::is_valid_utf8(bytes))
    return std::unexpected(Kind::InvalidPath);

  for (const auto& fixed : kFixedFamilies)
    if (path == fixed.path) return MemberFamily{fixed.cap};

  // 46 is 6 for "notes/", plus 36 UUID characters, plus 4 for ".kov".
  if (path.size() == 46 && path.starts_with("notes/") && path.ends_with(".kov") &&
      is_lower_uuid(path.substr(6, 36)))
    return MemberFamily{kNoteCap};
  // "snapshots/" note-UUID "__" snapshot-UUID ".kov": UUIDs hold no '_', so the first "__"
  // is the one at the fixed position.
  if (path.size() == 88 && path.starts_with("snapshots/") && path.ends_with(".kov") &&
      is_lower_uuid(path.substr(10, 36)) && path.substr(46, 2) == "__" &&
      is_lower_uuid(path.substr(48, 36)))
    return MemberFamily{kSnapshotCap};
  // Exactly 64 lower-case hex digits must follow the prefix, because the length check rejects any
  // other count, such as 63 digits.
  if (is_prefixed_hex(path, "attachments/", 64)) return MemberFamily{kAttachmentCap};
  if (is_prefixed_hex(path, "chats/", 32)) return MemberFamily{kChatCap};
  if (is_prefixed_hex(path, "memories/", 32)) return MemberFamily{kMemoryCap};
  // A well-formed path outside every family is reported as NotAllowlisted rather than InvalidPath.
  return std::unexpected(Kind::NotAllowlisted);
}

}  // namespace kova::format
