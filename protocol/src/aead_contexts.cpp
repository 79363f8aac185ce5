// Context builders: fixed field order, 16-bit big-endian length prefixes for
// variable fields, big-endian integers, no separators.

#include <string_view>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"

namespace kova::protocol {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Context with_prefix(const FormatProfile& profile, std::size_t total) {
  const auto& prefix = profile.context_prefix;
  // Built from the prefix, then grown: g++ 12 misreads an insert after
  // reserve() as an overflow (-Wstringop-overflow).
  Context out(prefix.begin(), prefix.end());
  out.reserve(total);
  return out;
}

void append(Context& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class T>
void append_be(Context& out, T value) {
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

Context wrap_aad(const FormatProfile& profile, std::string_view label, const KdfParams& params) {
  Context out = with_prefix(profile, kContextPrefixSize + 2 + label.size() + 11);
  append_length_prefixed(out, bytes_of(label));
  out.push_back(0x01);  // key-derivation identifier: Argon2id
  append_be(out, params.memory_kib);
  append_be(out, params.iterations);
  out.push_back(params.parallelism);
  out.push_back(params.version);
  return out;
}

}  // namespace

void append_length_prefixed(Context& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFF) {
    fatal_internal_fault("length-prefixed bytes longer than u16 length-prefix can encode");
  }
  append_be(out, static_cast<std::uint16_t>(bytes.size()));
  append(out, bytes);
}

Context aad_password_wrap(const FormatProfile& profile, const KdfParams& params) {
  return wrap_aad(profile, "password-wrap", params);
}

Context aad_recovery_wrap(const FormatProfile& profile, const KdfParams& params) {
  return wrap_aad(profile, "recovery-wrap", params);
}

Context aad_items_key_wrap(const FormatProfile& profile, const ItemsKeyId& items_key_id) {
  Context out = with_prefix(profile, 27);
  append(out, items_key_id);
  return out;
}

Context aad_group_key_wrap(const FormatProfile& profile, std::uint64_t epoch,
                           const AccountHash& account_hash) {
  constexpr std::string_view kLabel = "group-key-wrap";
  Context out = with_prefix(profile, 51);
  append_length_prefixed(out, bytes_of(kLabel));
  append_be(out, epoch);
  append(out, account_hash);
  return out;
}

Context aad_note_item_key_wrap(const FormatProfile& profile, const ItemsKeyId& items_key_id,
                               const NoteId& note_id) {
  Context out = with_prefix(profile, 43);
  append(out, items_key_id);
  append(out, note_id);
  return out;
}

Context aad_note_content_encrypt(const FormatProfile& profile, const ItemsKeyId& items_key_id,
                                 const NoteId& note_id) {
  constexpr std::string_view kMediaType = "text/markdown";
  Context out = with_prefix(profile, 58);
  append(out, items_key_id);
  append(out, note_id);
  append_length_prefixed(out, bytes_of(kMediaType));
  return out;
}

Context aad_singleton_blob(const FormatProfile& profile, std::string_view name,
                           const AccountHash& account_hash) {
  Context out = with_prefix(profile, 29 + name.size());
  append_length_prefixed(out, bytes_of(name));
  append(out, account_hash);
  return out;
}

Context aad_wrap_attachment_key(const FormatProfile& profile, const ItemsKeyId& items_key_id,
                                const AttachmentId& attachment_id) {
  Context out = with_prefix(profile, 59);
  append(out, items_key_id);
  append(out, attachment_id);
  return out;
}

Context aad_encrypt_attachment(const FormatProfile& profile, const ItemsKeyId& items_key_id,
                               const AttachmentId& attachment_id, std::string_view content_type) {
  Context out = with_prefix(profile, 61 + content_type.size());
  append(out, items_key_id);
  append(out, attachment_id);
  append_length_prefixed(out, bytes_of(content_type));
  return out;
}

}  // namespace kova::protocol
