#include "kova/testing/std_hash_collisions.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace kova::testing {
namespace {

// libstdc++'s multiplier (libsupc++ hash_bytes.cc, 64-bit).
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;

constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's iteration: each step doubles the bits that are right
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// mix(w) = shift_mix(w * m) * m, shift_mix(u) = u ^ (u >> 47). mix(x) and
// mix(y) differ in the top bit alone when x*m and y*m differ in bits 63 and 16
// alone; then y = x + kStep when bit 16 of x*m is clear.
constexpr std::uint64_t kStep = ((1ULL << 63) + (1ULL << 16)) * inverse(kMul);
static_assert(kMul * inverse(kMul) == 1);

// Where a UTF-8 text stands after a byte: continuation bytes still due, and
// the range the next one must fall in.
struct Utf8State {
  int due = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  auto operator<=>(const Utf8State&) const = default;
};

std::optional<Utf8State> step(Utf8State s, std::uint8_t b) {
  if (s.due > 0) {
    if (b < s.lo || b > s.hi) return std::nullopt;
    return Utf8State{s.due - 1};
  }
  if (b > ' ' && b < 0x7f) {
    if (b >= 'A' && b <= 'Z') return std::nullopt;
    if (std::string_view("\"*/:<>?[\\]|.#'").find(static_cast<char>(b)) != std::string_view::npos)
      return std::nullopt;
    return Utf8State{};
  }
  if (b >= 0xc3 && b <= 0xc5) return Utf8State{1};      // U+00C0..U+017F: Latin letters
  if (b >= 0xd0 && b <= 0xd1) return Utf8State{1};      // U+0400..U+047F: Cyrillic letters
  if (b == 0xe4) return Utf8State{2, 0xb8, 0xbf};       // U+4E00..U+9FFF: CJK ideographs
  if (b >= 0xe5 && b <= 0xe9) return Utf8State{2};
  if (b == 0xea) return Utf8State{2, 0xb0, 0xbf};       // U+AC00..U+D77F: Hangul syllables
  if (b >= 0xeb && b <= 0xec) return Utf8State{2};
  if (b == 0xed) return Utf8State{2, 0x80, 0x9d};
  return std::nullopt;
}

using Word = std::array<std::uint8_t, 8>;

// Word pairs (x, x + kStep), both whole UTF-8 text of the kind above, in a
// fixed order: a search byte by byte from the low end with the carry, pruned
// by whether the rest can still be completed.
class PairSearch {
 public:
  std::vector<std::pair<std::string, std::string>> find(std::size_t wanted) {
    wanted_ = wanted;
    walk(0, 0, {}, {});
    return std::move(found_);
  }

 private:
  bool can_finish(int i, int carry, Utf8State sx, Utf8State sy) {
    if (i == 8) return sx.due == 0 && sy.due == 0;
    const auto key = std::make_tuple(i, carry, sx, sy);
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    bool ok = false;
    for (int v = 0; v < 256 && !ok; ++v) {
      const auto nx = step(sx, static_cast<std::uint8_t>(v));
      const int t = v + byte_of_step(i) + carry;
      const auto ny = nx ? step(sy, static_cast<std::uint8_t>(t)) : std::nullopt;
      ok = ny && can_finish(i + 1, t >> 8, *nx, *ny);
    }
    memo_[key] = ok;
    return ok;
  }

  void walk(int i, int carry, Utf8State sx, Utf8State sy) {
    if (found_.size() >= wanted_) return;
    if (i == 8) {
      std::uint64_t x = 0;
      for (int j = 7; j >= 0; --j) x = (x << 8) | x_[static_cast<std::size_t>(j)];
      if (((x * kMul) >> 16) & 1) return;
      found_.emplace_back(std::string(x_.begin(), x_.end()), std::string(y_.begin(), y_.end()));
      return;
    }
    // Letters first, so that most words read as letters.
    for (int n = 0; n < 256; ++n) {
      const int v = (n + 'a') & 0xff;
      const auto nx = step(sx, static_cast<std::uint8_t>(v));
      const int t = v + byte_of_step(i) + carry;
      const auto ny = nx ? step(sy, static_cast<std::uint8_t>(t)) : std::nullopt;
      if (!ny || !can_finish(i + 1, t >> 8, *nx, *ny)) continue;
      x_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
      y_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t);
      walk(i + 1, t >> 8, *nx, *ny);
    }
  }

  static int byte_of_step(int i) { return static_cast<int>((kStep >> (8 * i)) & 0xff); }

  std::size_t wanted_ = 0;
  Word x_{};
  Word y_{};
  std::vector<std::pair<std::string, std::string>> found_;
  std::map<std::tuple<int, int, Utf8State, Utf8State>, bool> memo_;
};

}  // namespace

std::vector<std::string> std_hash_collisions(std::size_t count) {
  std::size_t words = 2;
  while (words < 63 && (std::size_t{1} << (words - 1)) < count) ++words;
  // A pair of its own per position, spread over the search's order.
  const auto pairs = PairSearch{}.find(words * 7);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t pick = 0; out.size() < count; ++pick) {
    if (std::popcount(pick) % 2 != 0) continue;
    std::string text;
    text.reserve(8 * words);
    for (std::size_t w = 0; w < words; ++w) {
      const auto& pair = pairs[w * 7];
      text += (pick >> w) & 1 ? pair.second : pair.first;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kova::testing
