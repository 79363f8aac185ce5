#include "progress_line.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include "output.hpp"

namespace kova::decrypt {

namespace {

// Back to the start of the line, then clear to its end.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";
constexpr std::string_view kClearBelow = "\x1b[J";
constexpr std::string_view kName = "kova-decrypt: ";
constexpr std::string_view kInterrupted = "interrupted, cleaning up\u2026";

// Raised by SIGWINCH, lowered when the width has been asked again. Only the
// flag in the handler: the ioctl and the redraw happen on the next update.
volatile std::sig_atomic_t g_resized = 0;
extern "C" void note_resize(int) { note_terminal_resized(); }

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::size_t cells(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

void note_terminal_resized() noexcept { g_resized = 1; }

std::string_view fit_to_columns(std::string_view text, std::size_t columns) {
  std::size_t cells = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a code point
    if (cells == columns) return text.substr(0, i);
    ++cells;
  }
  return text;
}

std::optional<ProgressLine> ProgressLine::on_terminal() {
  if (::isatty(2) != 1) return std::nullopt;
  struct sigaction sa {};
  sa.sa_handler = note_resize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, nullptr);
  return std::optional<ProgressLine>(std::in_place, [](std::string_view s) { write_stderr(s); },
                                     [] { return Clock::now(); },
                                     [] { return terminal_columns(); });
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total, std::string_view phase) {
  draw(std::string(phase) + ' ' + std::to_string(done) + '/' + std::to_string(total),
       done == total);
}

void ProgressLine::update_share(std::uint64_t done, std::uint64_t total, std::string_view phase) {
  const auto percent = done >= total ? 100 : static_cast<int>(100.0 * static_cast<double>(done) /
                                                              static_cast<double>(total));
  draw(std::string(phase) + ' ' + std::to_string(percent) + '%', done >= total);
}

void ProgressLine::show_step(std::string_view what) { draw(std::string(what) + "\u2026", true); }

void ProgressLine::acknowledge_interruption() {
  if (acknowledged_) return;
  draw(std::string(kInterrupted), true);
  acknowledged_ = true;
}

std::string ProgressLine::back_to_line_start() {
  std::string moves(kReturn);
  if (columns_known_ && g_resized == 0) return moves;
  g_resized = 0;
  columns_ = width_ ? width_() : 0;
  columns_known_ = true;
  // A terminal narrowed below the shown line wraps it onto more rows (those
  // that reflow do, and most do): up to its first row and clear everything
  // below, or the rows above keep fragments of it.
  if (shown_ && columns_ != 0 && shown_cells_ > columns_) {
    moves += "\x1b[" + std::to_string((shown_cells_ - 1) / columns_) + "A";
    moves += kClearBelow;
  }
  return moves;
}

void ProgressLine::draw(std::string text, bool last_of_phase) {
  if (acknowledged_) return;
  const bool resized = g_resized != 0;
  const auto now = now_();
  if (!last_of_phase && !resized && last_draw_ && now - *last_draw_ < kMinInterval) return;
  last_draw_ = now;
  std::string line = back_to_line_start();
  text.insert(0, kName);
  std::string_view shown(text);
  if (columns_ != 0) {
    // One cell short of the width: a line that fills the last column wraps
    // at once on some terminals. When room is short the count matters more
    // than the tool's name, so the name goes first.
    const std::size_t room = columns_ - 1;
    if (fit_to_columns(shown, room).size() < shown.size()) shown.remove_prefix(kName.size());
    shown = fit_to_columns(shown, room);
  }
  line += shown;
  line += kClearToEnd;
  write_(line);  // one write, so the line never shows half drawn
  shown_ = true;
  shown_cells_ = cells(shown);
}

void ProgressLine::erase() {
  if (!shown_) return;
  write_(back_to_line_start() + std::string(kClearToEnd));
  shown_ = false;
}

}  // namespace kova::decrypt
