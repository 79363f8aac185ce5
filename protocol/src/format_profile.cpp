#include "kova/protocol/format_profile.hpp"

#include <algorithm>

namespace kova::protocol {

namespace {

const FormatProfile* find_profile(std::string_view FormatProfile::*magic,
                                  std::span<const std::uint8_t> bytes) noexcept {
  for (const FormatProfile* profile : kFormatProfiles) {
    if (has_magic(bytes, profile->*magic)) return profile;
  }
  return nullptr;
}

}  // namespace

const FormatProfile& profile_of(FormatVersion version) noexcept {
  for (const FormatProfile* profile : kFormatProfiles) {
    if (profile->version == version) return *profile;
  }
  fatal_internal_fault("a format version without a profile row");
}

const MetaLayout& meta_layout(VaultLayout layout) noexcept {
  for (const MetaLayout& row : kMetaLayouts) {
    if (row.layout == layout) return row;
  }
  fatal_internal_fault("a vault.meta layout without a row");
}

bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) noexcept {
  return !magic.empty() && bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin());
}

const MetaLayout* meta_layout_of(std::span<const std::uint8_t> bytes) noexcept {
  for (const MetaLayout& row : kMetaLayouts) {
    if (has_magic(bytes, row.magic)) return &row;
  }
  return nullptr;
}

const FormatProfile* profile_of_note_blob(std::span<const std::uint8_t> blob) noexcept {
  return find_profile(&FormatProfile::note_magic, blob);
}

const FormatProfile* profile_of_attachment_blob(std::span<const std::uint8_t> blob) noexcept {
  return find_profile(&FormatProfile::attachment_magic, blob);
}

const FormatProfile* profile_of_envelope(std::string_view FormatProfile::*magic,
                                         std::span<const std::uint8_t> file) noexcept {
  return find_profile(magic, file);
}

std::optional<NoteEncoding> note_encoding_of(std::span<const std::uint8_t> blob) noexcept {
  const FormatProfile* profile = profile_of_note_blob(blob);
  if (!profile) return std::nullopt;
  return profile->note_encoding;
}

}  // namespace kova::protocol
