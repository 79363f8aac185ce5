#pragma once
// Texts that share one value of libstdc++'s std::hash over strings, for
// tests of tables keyed by text from a vault.
//
// The 64-bit hash mixes each 8-byte word w into the state h as
// h = (h ^ mix(w)) * m, with mix a bijection and m odd. Two words whose mixed
// values differ only in the top bit leave states that differ only in the top
// bit, whatever h was (the multiply carries that bit out), and a second such
// pair cancels it. So any text of n words drawn from n pairs, with an even
// number of words taken from the second of its pair, hashes like every other:
// 2^(n-1) texts of 8n bytes, whatever the seed. Both words of a pair are
// searched among UTF-8 text that a file name keeps as it is: no upper case, no
// control, separator, space, dot or reserved punctuation, only characters that
// are in Form C whatever surrounds them.

#include <cstddef>
#include <string>
#include <vector>

namespace kova::testing {

// count distinct texts of 8 * words bytes (words the fewest that give count,
// at least 2) with one std::hash<std::string_view> value. Deterministic.
[[nodiscard]] std::vector<std::string> std_hash_collisions(std::size_t count);

}  // namespace kova::testing
