#include "member_path.hpp"

#include <algorithm>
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
  std::uint8_t index;
};

constexpr std::array<FixedFamily, 8> kFixedFamilies{{
    {"vault.meta", kMetaCap, 0},
    {"vault.prefs", kPrefsCap, 1},
    {"vault.dictionary", 4'194'370, 2},
    {"vault.themes", 4'194'370, 3},
    {"vault.attachments", kCatalogCap, 6},
    {"vault.chats", 4'194'370, 8},
    {"vault.agent-memory", 1'048'642, 10},
    {"vault.personality", 262'210, 12},
}};

constexpr std::uint64_t kChatCap = 17'825'792;
constexpr std::uint64_t kMemoryCap = 262'210;

bool is_lower_hex(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return common::lower_hex_value(c).has_value(); });
}

// 36 characters, lower-case hex with hyphens at 8, 13, 18 and 23; versions are not checked.
bool is_lower_uuid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !common::lower_hex_value(s[i])) return false;
  }
  return true;
}

// prefix + HEX-n and nothing else.
bool is_prefixed_hex(std::string_view path, std::string_view prefix, std::size_t digits) noexcept {
  return path.size() == prefix.size() + digits && path.starts_with(prefix) &&
         is_lower_hex(path.substr(prefix.size()));
}

bool breaks_shape_rules(std::string_view path) noexcept {
  if (path.empty() || path.size() > kContainerMaxPathLength) return true;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return true;
  // Splitting at '/' also catches a leading, trailing or doubled '/' as an empty component.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
    if (path == fixed.path) return MemberFamily{fixed.index, fixed.cap};

  if (path.size() == 46 && path.starts_with("notes/") && path.ends_with(".kov") &&
      is_lower_uuid(path.substr(6, 36)))
    return MemberFamily{4, kNoteCap};
  // "snapshots/" note-UUID "__" snapshot-UUID ".kov": UUIDs hold no '_', so the first "__"
  // is the one at the fixed position.
  if (path.size() == 88 && path.starts_with("snapshots/") && path.ends_with(".kov") &&
      is_lower_uuid(path.substr(10, 36)) && path.substr(46, 2) == "__" &&
      is_lower_uuid(path.substr(48, 36)))
    return MemberFamily{5, kSnapshotCap};
  if (is_prefixed_hex(path, "attachments/", 64)) return MemberFamily{7, kAttachmentCap};
  if (is_prefixed_hex(path, "chats/", 32)) return MemberFamily{9, kChatCap};
  if (is_prefixed_hex(path, "memories/", 32)) return MemberFamily{11, kMemoryCap};
  return std::unexpected(Kind::NotAllowlisted);
}

}  // namespace kova::format
