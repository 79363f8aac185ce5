#include "progress_line.hpp"

#include <unistd.h>

#include <string>

#include "output.hpp"

namespace kova::decrypt {

namespace {

// Back to the start of the line, then clear to its end.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";

}  // namespace

std::optional<ProgressLine> ProgressLine::on_terminal() {
  if (::isatty(2) != 1) return std::nullopt;
  return std::optional<ProgressLine>(std::in_place, [](std::string_view s) { write_stderr(s); },
                                     [] { return Clock::now(); });
}

void ProgressLine::update(std::uint32_t done, std::uint32_t total, std::string_view phase) {
  const auto now = now_();
  const bool last_of_phase = done == total;
  if (!last_of_phase && last_draw_ && now - *last_draw_ < kMinInterval) return;
  last_draw_ = now;
  std::string line(kReturn);
  line += "kova-decrypt: ";
  line += phase;
  line += ' ';
  line += std::to_string(done);
  line += '/';
  line += std::to_string(total);
  line += kClearToEnd;
  write_(line);  // one write, so the line never shows half drawn
  shown_ = true;
}

void ProgressLine::erase() {
  if (!shown_) return;
  write_(std::string(kReturn) + std::string(kClearToEnd));
  shown_ = false;
}

}  // namespace kova::decrypt
