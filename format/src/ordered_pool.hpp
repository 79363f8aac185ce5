#pragma once
// Items produced on worker threads and taken on one thread in list order.
// Private to the walk.
//
// Workers claim the next index in order and produce it; the taker receives
// index 0, 1, 2, ... and nothing else. At most kAheadPerWorker items per
// worker are claimed ahead of the taker, and no new one while the items done and not yet taken
// weigh `budget` bytes or more; with nothing waiting one is always admitted,
// however heavy, so no item can stall the pool. What is held is thus under
// the budget plus one item per worker.
// Hand-offs cost a thread switch each, so both sides sleep in batches: the
// taker is woken only for the item it waits for, and workers that found the
// window full only once the taker has emptied half of it.
// With one worker, or one item, nothing runs on another thread: take()
// produces the item itself. Destroying the pool stops the workers at their
// next item and joins them; results not taken are destroyed (a wiping
// buffer wipes itself).

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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
  // The bytes an item holds while it waits to be taken.
  using Weigh = std::function<std::size_t(const T&)>;
  static constexpr std::size_t kAheadPerWorker = 8;

  // produce is called once per index, from any worker; it must be safe to
  // call concurrently for different indices. Without weigh only the window
  // bounds what waits.
  OrderedPool(std::size_t count, unsigned workers, Produce produce, Weigh weigh = nullptr,
              std::size_t budget = SIZE_MAX)
      : count_(count),
        produce_(std::move(produce)),
        weigh_(std::move(weigh)),
        budget_(std::max<std::size_t>(budget, 1)) {
    if (workers <= 1 || count <= 1) return;
    const auto threads = static_cast<std::size_t>(std::min<std::size_t>(workers, count));
    window_ = threads * kAheadPerWorker;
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
    const auto ready = [&] { return slot.value.has_value() || slot.error != nullptr; };
    if (!ready()) {
      awaited_ = index;
      done_.wait(lock, ready);
      awaited_ = kNone;
    }
    if (slot.error) {
      auto error = std::exchange(slot.error, nullptr);
      advance(lock);
      std::rethrow_exception(error);
    }
    T value = std::move(*slot.value);
    slot.value.reset();
    waiting_bytes_ -= slot.weight;
    slot.weight = 0;
    advance(lock);
    return value;
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    std::size_t weight = 0;
  };

  void advance(std::unique_lock<std::mutex>& lock) {
    ++taken_;
    // Half the window free, or nothing ahead of the taker at all (which a
    // pool held back by its budget reaches): the sleeping workers go on.
    const bool wake = idle_ > 0 && may_claim() && claimed_ - taken_ <= window_ / 2;
    lock.unlock();
    if (wake) claimable_.notify_all();
  }

  // Only items done and not taken weigh: with none waiting, one more is
  // always admitted.
  [[nodiscard]] bool may_claim() const {
    return claimed_ < taken_ + window_ && waiting_bytes_ < budget_;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto go = [&] { return stop_ || claimed_ >= count_ || may_claim(); };
      if (!go()) {
        ++idle_;
        claimable_.wait(lock, go);
        --idle_;
      }
      if (stop_ || claimed_ >= count_) return;
      const std::size_t index = claimed_++;
      lock.unlock();
      std::optional<T> value;
      std::exception_ptr error;
      std::size_t weight = 0;
      try {
        value.emplace(produce_(index));
        if (weigh_) weight = weigh_(*value);
      } catch (...) {
        value.reset();
        error = std::current_exception();
      }
      lock.lock();
      Slot& slot = slots_[index % window_];
      slot.value = std::move(value);
      slot.error = error;
      slot.weight = weight;
      waiting_bytes_ += weight;
      if (index == awaited_) done_.notify_one();
    }
  }

  const std::size_t count_;
  Produce produce_;
  Weigh weigh_;
  const std::size_t budget_;
  std::size_t window_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable claimable_;  // workers wait for room in the window
  std::condition_variable done_;       // the taker waits for its item
  std::size_t claimed_ = 0;
  std::size_t taken_ = 0;
  std::size_t waiting_bytes_ = 0;  // the weight of the items done and not taken
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t awaited_ = kNone;  // the index the taker sleeps on
  std::size_t idle_ = 0;         // workers asleep for room
  bool stop_ = false;
};

}  // namespace kova::format
