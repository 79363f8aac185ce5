#include "kova/format/notes/frontmatter.hpp"

#include "utf8_scan.hpp"

namespace kova::format::notes {

namespace {

constexpr std::string_view kOpenFence = "---\n";
constexpr std::string_view kCloseFence = "---";
constexpr std::int64_t kSecondsPerDay = 86400;

// The rest of the first line that starts with key. Later lines with the same
// key are never consulted, even when this one holds nothing usable.
std::optional<std::string_view> first_value_of(std::string_view fm, std::string_view key) noexcept {
  std::size_t pos = 0;
  while (pos < fm.size()) {
    const std::size_t nl = fm.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? fm.size() : nl;
    const std::string_view line = fm.substr(pos, end - pos);
    if (line.starts_with(key)) return line.substr(key.size());
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

bool is_block_indicator(char c) noexcept { return c == '>' || c == '|'; }
bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

// Two ASCII digits at text[pos], as a number; -1 otherwise.
int two_digits(std::string_view text, std::size_t pos) noexcept {
  const char a = text[pos];
  const char b = text[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The strict timestamp grammar: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm).
std::optional<TimePoint> parse_timestamp(std::string_view t) noexcept {
  if (t.size() < 20) return std::nullopt;
  const int y_hi = two_digits(t, 0);
  const int y_lo = two_digits(t, 2);
  const int month = two_digits(t, 5);
  const int day = two_digits(t, 8);
  const int hour = two_digits(t, 11);
  const int minute = two_digits(t, 14);
  const int second = two_digits(t, 17);
  if (y_hi < 0 || y_lo < 0 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const std::int64_t year = y_hi * 100 + y_lo;
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    const std::size_t digits_start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the ninth are truncated, not rounded.
      nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == digits_start) return std::nullopt;
  }

  std::int64_t offset = 0;
  const std::string_view zone = t.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int zh = two_digits(zone, 1);
    const int zm = two_digits(zone, 4);
    if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }

  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  if (seconds < 0) return std::nullopt;
  return TimePoint{seconds, nanos};
}

// The timestamp text of a quoted value: the content up to the matching quote,
// followed by nothing but white space and an optional "#" comment.
std::optional<std::string_view> unquote_timestamp(std::string_view value) noexcept {
  const std::size_t close = value.find(value.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = detail::trim_white_space(value.substr(close + 1));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return value.substr(1, close - 1);
}

// A plain value cut before a comment, which needs a space or tab before "#".
std::string_view strip_plain_comment(std::string_view value) noexcept {
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if ((value[i] == ' ' || value[i] == '\t') && value[i + 1] == '#') {
      return detail::trim_white_space(value.substr(0, i));
    }
  }
  return value;
}

}  // namespace

std::optional<std::string_view> scan_frontmatter(std::string_view text) noexcept {
  if (!text.starts_with(kOpenFence)) return std::nullopt;
  std::size_t pos = kOpenFence.size();
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (text.substr(pos, end - pos) == kCloseFence) {
      return text.substr(kOpenFence.size(), pos - kOpenFence.size());
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> fm_scalar(std::string_view fm, std::string_view key) noexcept {
  const auto raw = first_value_of(fm, key);
  if (!raw) return std::nullopt;
  std::string_view value = detail::trim_white_space(*raw);
  if (value.empty() || is_block_indicator(value.front())) return std::nullopt;
  // One pair of matching outer quotes; escapes and doubled quotes stay as written.
  if (value.size() >= 2 && is_quote(value.front()) && value.back() == value.front()) {
    value = detail::trim_white_space(value.substr(1, value.size() - 2));
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<TimePoint> fm_rfc3339_field_in(std::string_view fm, std::string_view key) noexcept {
  const auto raw = first_value_of(fm, key);
  if (!raw) return std::nullopt;
  const std::string_view value = detail::trim_white_space(*raw);
  if (value.empty() || is_block_indicator(value.front())) return std::nullopt;
  if (is_quote(value.front())) {
    const auto inner = unquote_timestamp(value);
    if (!inner) return std::nullopt;
    return parse_timestamp(*inner);
  }
  const std::string_view plain = strip_plain_comment(value);
  if (plain.empty()) return std::nullopt;
  return parse_timestamp(plain);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  if (m <= 2) y -= 1;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m >= 3 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace kova::format::notes
