#include "kova/protocol/subkey.hpp"

#include <array>
#include <vector>

#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

constexpr std::array<std::string_view, 27> kLabels = {
    "itemsKey-wrap",
    "prefs-key",
    "search-index-key",
    "attachments-catalog-key",
    "attachments-id-hmac",
    "session-state-key",
    "personal-dictionary-key",
    "vault-indices-key",
    "vault-head-mac",
    "server-auth",
    "attachment-text-key",
    "ai-embeddings-key",
    "catalog-sync-id",
    "prefs-sync-id",
    "custom-themes-key",
    "themes-sync-id",
    "graph-layout-key",
    "chats-catalog-key",
    "chats-catalog-sync-id",
    "chats-key",
    "membership-key",
    "agent-memory-catalog-key",
    "agent-memory-catalog-sync-id",
    "agent-memory-key",
    "agent-personality-key",
    "agent-personality-sync-id",
    "person-vault-carrier",
};

constexpr std::array<std::string_view, 15> kGroupLabels = {
    "itemsKey-wrap",
    "prefs-key",
    "search-index-key",
    "attachments-catalog-key",
    "attachments-id-hmac",
    "session-state-key",
    "personal-dictionary-key",
    "vault-indices-key",
    "attachment-text-key",
    "catalog-sync-id",
    "prefs-sync-id",
    "custom-themes-key",
    "themes-sync-id",
    "graph-layout-key",
    "group-roster-key",
};

constexpr std::string_view kPrefixV1 = "kova.v0.1 ";
constexpr std::string_view kPrefixV2 = "kova.v0.2 ";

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
  const auto i = static_cast<std::size_t>(label);
  if (i >= kLabels.size()) fatal_internal_fault("subkey label index out of range");
  return kLabels[i];
}

std::string_view group_subkey_label(GroupSubkeyLabel label) noexcept {
  const auto i = static_cast<std::size_t>(label);
  if (i >= kGroupLabels.size()) fatal_internal_fault("group subkey label index out of range");
  return kGroupLabels[i];
}

common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t> info) {
  constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  common::Key32 out;
  if (!hkdf_sha256(kZeroSalt, key, info, out.span())) {
    fatal_internal_fault("HKDF-Expand output length is within the SHA-256 8160-byte limit");
  }
  return out;
}

common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key, std::string_view info) {
  return derive_with_context(
      key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(info.data()),
                                         info.size()));
}

common::Key32 derive_subkey(std::span<const std::uint8_t, 32> key, SubkeyLabel label) {
  return derive_labelled(key, kPrefixV1, subkey_label(label));
}

common::Key32 derive_subkey_v0_2(std::span<const std::uint8_t, 32> key, SubkeyLabel label) {
  return derive_labelled(key, kPrefixV2, subkey_label(label));
}

common::Key32 derive_subkey_versioned(bool is_v0_2, std::span<const std::uint8_t, 32> key,
                                      SubkeyLabel label) {
  return is_v0_2 ? derive_subkey_v0_2(key, label) : derive_subkey(key, label);
}

common::Key32 derive_group_subkey_v0_2(std::span<const std::uint8_t, 32> group_key,
                                       GroupSubkeyLabel label) {
  return derive_labelled(group_key, kPrefixV2, group_subkey_label(label));
}

}  // namespace kova::protocol
