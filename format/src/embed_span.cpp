#include "kova/format/embed_span.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "kova/common/text.hpp"

namespace kova::format {

namespace {

constexpr std::string_view kEmbedOpen = "![[att:";
constexpr std::size_t kIdLength = 64;
constexpr std::size_t kIdStart = kEmbedOpen.size();
constexpr std::size_t kAfterId = kIdStart + kIdLength;
constexpr std::uint32_t kMaxSize = 8192;

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The first ']' at or after a position, for candidates asked in ascending
// order: a note of many unclosed embeds would otherwise search the same
// stretch again for each of them.
class NextBracket {
 public:
  explicit NextBracket(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] std::size_t at_or_after(std::size_t from) noexcept {
    // No ']' lies in [from_, found_), so none in [from, found_) either.
    if (from < from_ || (found_ != std::string_view::npos && from > found_)) {
      from_ = from;
      found_ = text_.find(']', from);
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::size_t from_ = std::string_view::npos;  // nothing searched yet
  std::size_t found_ = std::string_view::npos;
};

// The embed starting at j, if the bytes there form one.
std::optional<EmbedSpan> embed_at(std::string_view text, std::size_t j, NextBracket& bracket) {
  if (text.size() - j <= kAfterId) return std::nullopt;  // id plus at least one byte
  const std::string_view id = text.substr(j + kIdStart, kIdLength);
  if (!common::is_lower_hex(id)) return std::nullopt;
  const std::size_t after = j + kAfterId;
  if (text[after] == ']') {
    if (after + 1 < text.size() && text[after + 1] == ']') return EmbedSpan{id, {}, j, after + 2};
    return std::nullopt;
  }
  if (text[after] != '|' || after + 1 >= text.size()) return std::nullopt;
  const std::size_t close = bracket.at_or_after(after + 1);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ']') {
    return std::nullopt;
  }
  return EmbedSpan{id, text.substr(after + 1, close - after - 1), j, close + 2};
}

// A width or height: 1 to 8192 without a leading zero or sign.
bool is_size(std::string_view value) noexcept {
  if (value.empty() || value.front() == '0') return false;
  for (char c : value) {
    if (!is_ascii_digit(c)) return false;
  }
  std::uint32_t n = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc{} && ptr == value.data() + value.size() && n <= kMaxSize;
}

bool is_simple_key(std::string_view key) noexcept {
  if (key.empty() || !is_ascii_letter(key.front())) return false;
  for (char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The parameter text ("|..." pieces) carried over from a tail text.
void append_parameters(common::SecureBuffer& out, std::string_view tail) {
  std::string_view width;
  std::string_view height;
  std::string_view height_segment;
  std::size_t height_position = 0;  // other parameters kept before the height
  std::vector<std::string_view> others;
  std::string_view alt;

  // The first segment is the label and is never a parameter.
  std::size_t pos = tail.find('|');
  while (pos != std::string_view::npos) {
    const std::size_t seg_start = pos + 1;
    const std::size_t next = tail.find('|', seg_start);
    const std::string_view seg = tail.substr(
        seg_start, next == std::string_view::npos ? std::string_view::npos : next - seg_start);
    pos = next;
    if (seg.starts_with("alt=")) {
      alt = tail.substr(seg_start);
      break;
    }
    const std::size_t eq = seg.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = seg.substr(0, eq);
    const std::string_view value = seg.substr(eq + 1);
    if (key == "w" && width.empty() && is_size(value)) {
      width = value;
    } else if (key == "h" && height.empty() && is_size(value)) {
      height = value;
      height_segment = seg;
      height_position = others.size();
    } else if (is_simple_key(key)) {
      others.push_back(seg);
    }
  }

  if (!width.empty()) {
    out.append("|");
    out.append(width);
    if (!height.empty()) {
      out.append("x");
      out.append(height);
    }
  } else if (!height.empty()) {
    // A height alone has no size form of its own; it stays an option.
    others.insert(others.begin() + static_cast<std::ptrdiff_t>(height_position), height_segment);
  }
  for (std::string_view other : others) {
    out.append("|");
    out.append(other);
  }
  if (!alt.empty()) {
    out.append("|");
    out.append(alt);
  }
}

}  // namespace

std::vector<EmbedSpan> extract_att_embed_spans(std::string_view text) {
  std::vector<EmbedSpan> spans;
  NextBracket bracket(text);
  std::size_t pos = 0;
  while (text.size() - pos >= kEmbedOpen.size()) {
    const std::size_t j = text.find(kEmbedOpen, pos);
    if (j == std::string_view::npos) break;
    if (auto span = embed_at(text, j, bracket)) {
      spans.push_back(*span);
      pos = span->end;
    } else {
      pos = j + 1;
    }
  }
  return spans;
}

common::SecureBuffer rewrite_embeds_to_final_names(std::string_view text,
                                                   std::span<const EmbedSpan> spans,
                                                   const AssignedAttachments& assigned) {
  common::SecureBuffer out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const EmbedSpan& span : spans) {
    out.append(text.substr(copied, span.start - copied));
    copied = span.end;
    const auto it = assigned.empty() ? assigned.end() : assigned.find(std::string(span.id));
    if (it == assigned.end()) {
      out.append(text.substr(span.start, span.end - span.start));
      continue;
    }
    out.append("![[");
    out.append(it->second);
    if (!span.tail.empty() && span.tail.find_first_of("\r\n") == std::string_view::npos) {
      append_parameters(out, span.tail);
    }
    out.append("]]");
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace kova::format
