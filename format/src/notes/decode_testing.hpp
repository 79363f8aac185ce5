#pragma once
// Running out of memory while one chosen note is decoded, which a test
// cannot bring about otherwise without making the whole run fragile.
// Private to format.

#include "kova/common/text.hpp"

namespace kova::format::notes {

// Called with the note id at the start of every decode, inside the guard
// that turns running out of memory into that note's failure; a test throws
// std::bad_alloc from it for the items it picks. Called from the decoding
// workers: set it before the walk starts. nullptr (the default): none.
using BeforeDecodeFn = void (*)(const common::Uuid& note_id);
void set_before_decode_for_testing(BeforeDecodeFn fn) noexcept;

}  // namespace kova::format::notes
