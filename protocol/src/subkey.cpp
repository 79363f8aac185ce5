#include "kova/protocol/subkey.hpp"

#include <array>
#include <new>
#include <vector>

#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

constexpr std::string_view kPrefsKey = "prefs-key";
constexpr std::string_view kAttachmentsCatalogKey = "attachments-catalog-key";


common::Key32 derive_labelled(std::span<const std::uint8_t, 32> key, std::string_view prefix,
                              std::string_view label) {
  std::vector<std::uint8_t> info;
  info.reserve(prefix.size() + label.size());
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  return derive_with_context(key, info);
}

}  // namespace

std::string_view subkey_label(SubkeyLabel label) noexcept {
  return label == SubkeyLabel::PrefsKey ? kPrefsKey : kAttachmentsCatalogKey;
}

std::string_view group_subkey_label(GroupSubkeyLabel label) noexcept {
  return label == GroupSubkeyLabel::PrefsKey ? kPrefsKey : kAttachmentsCatalogKey;
}

common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t> info) {
  constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  common::Key32 out;
  // 32 bytes are well within HKDF's limit: the library fails here only when
  // it cannot allocate.
  if (!hkdf_sha256(kZeroSalt, key, info, out.span())) throw std::bad_alloc();
  return out;
}

common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key, std::string_view info) {
  return derive_with_context(
      key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(info.data()),
                                         info.size()));
}

common::Key32 derive_subkey(const FormatProfile& profile, std::span<const std::uint8_t, 32> key,
                            SubkeyLabel label) {
  return derive_labelled(key, profile.subkey_prefix, subkey_label(label));
}

common::Key32 derive_group_subkey(const FormatProfile& profile,
                                  std::span<const std::uint8_t, 32> group_key,
                                  GroupSubkeyLabel label) {
  return derive_labelled(group_key, profile.subkey_prefix, group_subkey_label(label));
}

}  // namespace kova::protocol
