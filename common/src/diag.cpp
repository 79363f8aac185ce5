#include "kova/common/diag.hpp"

#include <mutex>
#include <vector>

namespace kova::common::diag {

namespace detail {
std::atomic<bool> g_enabled{false};
}

namespace {
std::mutex g_mutex;
Consumer& consumer_slot() {
  static Consumer slot;
  return slot;
}
}  // namespace

void set_consumer(Consumer consumer) {
  std::lock_guard lock(g_mutex);
  consumer_slot() = std::move(consumer);
  detail::g_enabled.store(static_cast<bool>(consumer_slot()), std::memory_order_relaxed);
}

void detail::deliver(Level level, std::string_view target, std::initializer_list<Field> fields) {
  std::lock_guard lock(g_mutex);
  if (!consumer_slot()) return;
  const Event event{level, target, std::span<const Field>(fields.begin(), fields.size())};
  consumer_slot()(event);
}

}  // namespace kova::common::diag
