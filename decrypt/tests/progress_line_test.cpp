// The terminal status line: throttled to ten redraws a second, the last item
// of a phase always shown, an interruption kept in view, erased only when
// something is on screen, and cleared whole after the terminal narrows.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress_line.hpp"

namespace kova::decrypt {
namespace {

using namespace std::chrono_literals;

struct FakeTerminal {
  std::string screen;
  ProgressLine::Clock::duration elapsed{};
  ProgressLine line{[this](std::string_view s) { screen += s; },
                    [this] { return ProgressLine::Clock::time_point{} + elapsed; }};
};

TEST(ProgressLine, RedrawsAtMostTenTimesASecondButAlwaysTheLastOfAPhase) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint32_t done, total;
    const char* phase;
    const char* drawn;  // nullptr: nothing written
  };
  const std::vector<Step> steps = {
      {0ms, 1, 5, "snapshots", "\rkova-decrypt: snapshots 1/5\x1b[K"},
      {50ms, 2, 5, "snapshots", nullptr},
      {99ms, 3, 5, "snapshots", nullptr},
      {100ms, 4, 5, "snapshots", "\rkova-decrypt: snapshots 4/5\x1b[K"},
      {101ms, 5, 5, "snapshots", "\rkova-decrypt: snapshots 5/5\x1b[K"},
      {150ms, 1, 3, "notes", nullptr},
      {160ms, 3, 3, "notes", "\rkova-decrypt: notes 3/3\x1b[K"},
      {5000ms, 1, 1000000, "attachments", "\rkova-decrypt: attachments 1/1000000\x1b[K"},
  };
  FakeTerminal t;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
    t.screen.clear();
    t.elapsed = s.at;
    t.line.update(s.done, s.total, s.phase);
    EXPECT_EQ(t.screen, s.drawn ? s.drawn : "");
  }
}

// A terminal that reflows wraps a line wider than its new width onto more
// rows; the next drawing or erasing must start from the first of them.
TEST(ProgressLine, ANarrowedTerminalKeepsNoFragmentOfTheWiderLine) {
  struct Case {
    std::size_t narrowed_to;
    bool erase;  // erase instead of drawing again
    std::string written;
  };
  // "kova-decrypt: attachments 1/1000" is 32 cells.
  const std::vector<Case> cases = {
      {40, false, "\rkova-decrypt: attachments 2/1000\x1b[K"},   // still fits: no rows to climb
      {32, false, "\rattachments 2/1000\x1b[K"},                  // exactly the width: one row
      {31, false, "\r\x1b[1A\x1b[Jattachments 2/1000\x1b[K"},
      {10, false, "\r\x1b[3A\x1b[Jattachmen\x1b[K"},
      {10, true, "\r\x1b[3A\x1b[J\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrowed_to);
    std::string screen;
    std::size_t width = 80;
    ProgressLine line([&](std::string_view s) { screen += s; }, [] { return ProgressLine::Clock::now(); },
                      [&] { return width; });
    line.update(1, 1000, "attachments");
    width = c.narrowed_to;
    note_terminal_resized();
    screen.clear();
    if (c.erase) {
      line.erase();
    } else {
      line.update(2, 1000, "attachments");
    }
    EXPECT_EQ(screen, c.written);
    screen.clear();
    line.update(3, 1000, "attachments");  // within the redraw interval: nothing
    EXPECT_EQ(screen, "");
  }
}

TEST(ProgressLine, ErasesOnlyWhatIsShown) {
  FakeTerminal t;
  t.line.erase();
  EXPECT_EQ(t.screen, "");
  t.line.update(1, 2, "notes");
  t.screen.clear();
  t.line.erase();
  EXPECT_EQ(t.screen, "\r\x1b[K");
  t.line.erase();
  EXPECT_EQ(t.screen, "\r\x1b[K");

  std::string screen;
  {
    ProgressLine line([&](std::string_view s) { screen += s; }, [] { return ProgressLine::Clock::now(); });
    line.update(2, 2, "notes");
  }
  EXPECT_EQ(screen, "\rkova-decrypt: notes 2/2\x1b[K\r\x1b[K");  // gone with the object
}

// Once an interruption is acknowledged, progress that still comes in (the
// item in hand finishing) must not hide it while the clean-up runs.
TEST(ProgressLine, AcknowledgedInterruptionStaysUntilErased) {
  FakeTerminal t;
  t.line.update(1, 5, "notes");
  t.line.acknowledge_interruption();
  t.elapsed = 1s;
  t.line.update(2, 5, "notes");
  t.line.update(5, 5, "notes");
  t.line.erase();
  EXPECT_EQ(t.screen,
            "\rkova-decrypt: notes 1/5\x1b[K\rkova-decrypt: interrupted, cleaning up\u2026\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace kova::decrypt
