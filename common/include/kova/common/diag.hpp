#pragma once
// Structured diagnostic events: a level, a target and named string fields.
// Nothing is formatted or delivered unless a consumer is installed; the tool
// installs none, so events are for embedders and tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kova::common::diag {

enum class Level : std::uint8_t { Debug, Warn, Error };

struct Field {
  std::string_view name;
  std::string_view value;
};

struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;  // `message` first
};

using Consumer = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the process-wide consumer.
void set_consumer(Consumer consumer);

namespace detail {
extern std::atomic<bool> g_enabled;
void deliver(Level level, std::string_view target, std::initializer_list<Field> fields);
}  // namespace detail

// One relaxed load when no consumer is installed.
inline void emit(Level level, std::string_view target, std::initializer_list<Field> fields) {
  if (detail::g_enabled.load(std::memory_order_relaxed)) detail::deliver(level, target, fields);
}

}  // namespace kova::common::diag
