#include "kova/format/export_naming.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "events.hpp"
#include "kova/common/text.hpp"
#include "utf8_scan.hpp"

namespace kova::format {

namespace {

using detail::decode_at;

constexpr std::uint32_t kMaxDedupCounter = 9999;

bool is_replaced(char32_t c) noexcept {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>':
    case U'?': case U'[': case U'\\': case U']': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

void strip_trailing_dots_and_spaces(ExportName& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Offset of the "." that starts the extension, or npos when there is none.
std::size_t extension_dot(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

enum class Extension : bool { Cut, Keep };

// name cut to max_bytes at a character boundary, keeping a short extension if
// asked. The cut stem loses trailing White_Space and dots so the result still
// ends the way a sanitized name does. Empty when no stem is left.
ExportName cap_component(std::string_view name, std::size_t max_bytes, Extension extension) {
  if (name.size() <= max_bytes) return ExportName(name);
  std::string_view stem = name;
  std::string_view ext;
  const std::size_t dot = extension_dot(name);
  if (extension == Extension::Keep && dot != std::string_view::npos &&
      name.size() - dot <= kMaxKeptExtensionBytes && name.size() - dot < max_bytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  stem = stem.substr(0, detail::char_boundary_at_or_before(stem, max_bytes - ext.size()));
  while (!stem.empty()) {
    const std::size_t last = detail::last_unit_start(stem, stem.size());
    const char32_t c = decode_at(stem, last).code_point;
    if (c != U'.' && !common::is_white_space(c)) break;
    stem = stem.substr(0, last);
  }
  if (stem.empty()) return {};
  ExportName out;
  out.reserve(stem.size() + ext.size());
  out.append(stem);
  out.append(ext);
  return out;
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool is_reserved_device_name(std::string_view name) noexcept {
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string sanitize_export_component(std::string_view raw, std::string_view fallback,
                                      std::size_t max_bytes) {
  const std::string_view trimmed = detail::trim_white_space(raw);
  // Built in wiping storage: the steps below replace it more than once.
  ExportName out;
  out.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const detail::Utf8Unit u = decode_at(trimmed, pos);
    if (is_replaced(u.code_point)) {
      out.push_back('_');
    } else {
      out.append(trimmed.substr(pos, u.length));
    }
    pos += u.length;
  }
  strip_trailing_dots_and_spaces(out);
  if (out.empty()) return std::string(fallback);

  // Cutting can expose a device name ("CON" + spaces + "x"), so the cap
  // comes before that test. The prefix may then add a byte: that one comes off
  // the end, as keeping an extension could cut into the reserved stem.
  out = cap_component(out, max_bytes, Extension::Keep);
  if (out.empty()) return std::string(fallback);
  if (is_reserved_device_name(out)) out = cap_component("_" + out, max_bytes, Extension::Cut);
  return std::string(out);
}

DedupKey export_dedup_key(std::string_view name) {
  DedupKey key;
  if (is_ascii(name)) {
    // ASCII text is already in Form C; most names are, and NFC is the costly part.
    key = name;
  } else {
    // utf8proc_map's steps, in a wiping buffer of our own instead of its malloc'd one.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    const auto length = static_cast<utf8proc_ssize_t>(name.size());
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    utf8proc_ssize_t n = utf8proc_decompose(bytes, length, nullptr, 0, options);
    common::SecureBuffer code_points;
    if (n >= 0) {
      code_points.resize(static_cast<std::size_t>(n) * sizeof(utf8proc_int32_t) + 1);
      auto* cps = reinterpret_cast<utf8proc_int32_t*>(code_points.data());
      n = utf8proc_decompose(bytes, length, cps, n, options);
      if (n >= 0) n = utf8proc_reencode(cps, n, options);
    }
    if (n >= 0) {
      key.assign(reinterpret_cast<const char*>(code_points.data()), static_cast<std::size_t>(n));
    } else {
      key = name;
    }
  }
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key;
}

namespace {

// name with " {tag}" before its extension, in one allocation of Out: nothing
// of the name is left behind in a block given up while growing.
template <class Out>
Out with_tag(std::string_view name, std::string_view tag) {
  const std::size_t dot = extension_dot(name);
  const std::size_t stem = dot == std::string_view::npos ? name.size() : dot;
  Out out;
  out.reserve(name.size() + 1 + tag.size());
  out.append(name.substr(0, stem));
  out += ' ';
  out.append(tag);
  out.append(name.substr(stem));
  return out;
}

std::string counter_tag(std::uint32_t n) { return "(" + std::to_string(n) + ")"; }

}  // namespace

std::string suffixed_filename(std::string_view name, std::uint32_t n) {
  return with_tag<std::string>(name, counter_tag(n));
}

std::uint32_t TakenSet::first_untried(std::string_view base_key) const {
  const auto it = next_counter_.find(base_key);
  return it == next_counter_.end() ? 1 : it->second;
}

void TakenSet::remember(DedupKey base_key, std::uint32_t next) const {
  next_counter_.insert_or_assign(std::move(base_key), next);
}

namespace {

struct Picked {
  ExportName name;
  DedupKey key;
};

std::expected<Picked, VaultExportError> pick_with_key(const TakenSet& taken,
                                                      std::string_view name) {
  DedupKey base_key = export_dedup_key(name);
  if (!taken.contains(base_key)) return Picked{ExportName(name), std::move(base_key)};
  // The variants of names that share a key share keys too (NFC and lower case
  // leave " (n)" and the extension dot alone), so the counters below the
  // remembered one are taken for every spelling of the base name.
  for (std::uint32_t n = taken.first_untried(base_key); n <= kMaxDedupCounter; ++n) {
    ExportName candidate = with_tag<ExportName>(name, counter_tag(n));
    DedupKey key = export_dedup_key(candidate);
    if (!taken.contains(key)) {
      taken.remember(std::move(base_key), n);
      return Picked{std::move(candidate), std::move(key)};
    }
  }
  taken.remember(std::move(base_key), kMaxDedupCounter + 1);
  events::dedup_retry_cap_exceeded();
  // Not an I/O failure: the program ran out of names it may use.
  static_assert(kMaxDedupCounter == 9999, "the reason below names the last counter");
  return std::unexpected(VaultExportError::because(
      ExportErrorKind::Internal,
      common::Cause::finding("naming a file in the export",
                             "its name and every suffix up to \" (9999)\" are taken in its folder")));
}

}  // namespace

std::expected<ExportName, VaultExportError> pick_deduped(const TakenSet& taken,
                                                         std::string_view name) {
  if (taken.empty()) return ExportName(name);
  auto picked = pick_with_key(taken, name);
  if (!picked) return std::unexpected(picked.error());
  return std::move(picked->name);
}

std::expected<ExportName, VaultExportError> take_deduped(TakenSet& taken, std::string_view name) {
  auto picked = pick_with_key(taken, name);
  if (!picked) return std::unexpected(picked.error());
  taken.insert(std::move(picked->key));
  return std::move(picked->name);
}

std::expected<ExportName, VaultExportError> take_deduped_or_tagged(TakenSet& taken,
                                                                 std::string_view name,
                                                                 std::string_view tag) {
  if (auto plain = take_deduped(taken, name)) return plain;
  // Cut so that the tag and a counter still fit in one file name.
  const common::WipedString cut(
      sanitize_export_component(name, "_", kMaxComponentBytes - 1 - tag.size()));
  return take_deduped(taken, with_tag<ExportName>(cut.text, tag));
}

}  // namespace kova::format
