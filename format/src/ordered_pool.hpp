#pragma once
// Items produced on worker threads and taken on one thread in list order.
// Private to the walk.
//
// Workers claim the next index in order and produce it; the taker receives
// index 0, 1, 2, ... and nothing else. At most `window` items are claimed
// ahead of the taker, so memory stays bounded whatever the items weigh.
// With one worker, or one item, nothing runs on another thread: take()
// produces the item itself. Destroying the pool stops the workers at their
// next item and joins them; results not taken are destroyed (a wiping
// buffer wipes itself).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kova::format {

// One worker per core, at least one.
[[nodiscard]] inline unsigned default_decode_workers() {
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class T>
class OrderedPool {
 public:
  using Produce = std::function<T(std::size_t)>;

  // produce is called once per index, from any worker; it must be safe to
  // call concurrently for different indices.
  OrderedPool(std::size_t count, unsigned workers, Produce produce)
      : count_(count), produce_(std::move(produce)) {
    if (workers <= 1 || count <= 1) return;
    const auto threads = static_cast<std::size_t>(std::min<std::size_t>(workers, count));
    window_ = threads * 2;
    slots_.resize(window_);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for; none at all means inline
      }
    }
    if (threads_.empty()) slots_.clear();
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    claimable_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The item at index, which must be the next one not yet taken. What
  // produce threw is thrown here, on the taker's thread.
  [[nodiscard]] T take(std::size_t index) {
    if (threads_.empty()) return produce_(index);
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[index % window_];
    done_.wait(lock, [&] { return slot.value.has_value() || slot.error != nullptr; });
    if (slot.error) {
      auto error = std::exchange(slot.error, nullptr);
      advance(lock);
      std::rethrow_exception(error);
    }
    T value = std::move(*slot.value);
    slot.value.reset();
    advance(lock);
    return value;
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
  };

  void advance(std::unique_lock<std::mutex>& lock) {
    ++taken_;
    lock.unlock();
    claimable_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      claimable_.wait(lock, [&] {
        return stop_ || claimed_ >= count_ || claimed_ < taken_ + window_;
      });
      if (stop_ || claimed_ >= count_) return;
      const std::size_t index = claimed_++;
      lock.unlock();
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(produce_(index));
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      Slot& slot = slots_[index % window_];
      slot.value = std::move(value);
      slot.error = error;
      done_.notify_one();
    }
  }

  const std::size_t count_;
  Produce produce_;
  std::size_t window_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable claimable_;  // workers wait for room in the window
  std::condition_variable done_;       // the taker waits for its item
  std::size_t claimed_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
};

}  // namespace kova::format
