#pragma once
// One status line on a terminal, rewritten in place as a run advances:
// "kova-decrypt: {phase} {done}/{total}", made to fit the terminal's width
// (without the tool's name first, then cut) so it never wraps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova::decrypt {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  using Now = std::function<Clock::time_point()>;
  // The terminal's width in columns, 0 when unknown (then nothing is cut).
  using Width = std::function<std::size_t()>;

  // Redraws at most this often, except for the last item of a phase.
  static constexpr std::chrono::milliseconds kMinInterval{100};

  ProgressLine(Writer write, Now now, Width width = {})
      : write_(std::move(write)), now_(std::move(now)), width_(std::move(width)) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { erase(); }

  // A line on standard error when it is a terminal; nothing otherwise, so
  // redirected output stays exactly as it was. The width is asked again
  // after the terminal is resized (SIGWINCH), and the line redrawn.
  [[nodiscard]] static std::optional<ProgressLine> on_terminal();

  void update(std::uint64_t done, std::uint64_t total, std::string_view phase);
  // "{phase} {n}%": for byte counts, whose raw numbers say little.
  void update_share(std::uint64_t done, std::uint64_t total, std::string_view phase);
  // "{what}…" at once: a step with nothing to count.
  void show_step(std::string_view what);
  // Shows that an interruption was seen and the clean-up runs; the line
  // stays so until erased, whatever progress comes after.
  void acknowledge_interruption();
  // Clears the line, if one is shown, so the next message starts on a clean line.
  void erase();

 private:
  void draw(std::string text, bool last_of_phase);
  // "\r", or after a resize (the width asked again) what takes the cursor to
  // the first row of a shown line that now wraps, clearing below it.
  std::string back_to_line_start();

  Writer write_;
  Now now_;
  Width width_;
  std::optional<Clock::time_point> last_draw_;
  std::size_t columns_ = 0;
  bool columns_known_ = false;
  bool shown_ = false;
  std::size_t shown_cells_ = 0;
  bool acknowledged_ = false;
};

// What the SIGWINCH handler does: the width is asked again before the next
// drawing or erasing.
void note_terminal_resized() noexcept;

// The longest prefix of text that fills at most `columns` cells, counting
// each code point as one cell (the line holds ASCII and "…" only).
[[nodiscard]] std::string_view fit_to_columns(std::string_view text, std::size_t columns);

}  // namespace kova::decrypt
