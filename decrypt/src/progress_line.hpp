#pragma once
// One status line on a terminal, rewritten in place as an export advances:
// "kova-decrypt: {phase} {done}/{total}".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kova::decrypt {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  using Now = std::function<Clock::time_point()>;

  // Redraws at most this often, except for the last item of a phase.
  static constexpr std::chrono::milliseconds kMinInterval{100};

  ProgressLine(Writer write, Now now) : write_(std::move(write)), now_(std::move(now)) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { erase(); }

  // A line on standard error when it is a terminal; nothing otherwise, so
  // redirected output stays exactly as it was.
  [[nodiscard]] static std::optional<ProgressLine> on_terminal();

  void update(std::uint32_t done, std::uint32_t total, std::string_view phase);
  // Clears the line, if one is shown, so the next message starts on a clean line.
  void erase();

 private:
  Writer write_;
  Now now_;
  std::optional<Clock::time_point> last_draw_;
  bool shown_ = false;
};

}  // namespace kova::decrypt
