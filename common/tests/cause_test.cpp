/*
 * Checks how describe renders each form of Cause, and that a Cause converts to true exactly when
 * it has text to show. It then checks that what() and the OS error are kept as separate parts.
 */
#include "kova/common/cause.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kova::common {
namespace {

// The reason line's text for each form a cause takes.
TEST(Cause, DescribesEachFormAfterWhatWasBeingDone) {
  const struct {
    const char* label;
    Cause cause;
    std::string text;
  } cases[] = {
      {"nothing known", Cause{}, ""},
      {"os error", Cause::io("creating /home/me/out", IoError::from_errno(EACCES)),
       "creating /home/me/out: Permission denied (os error 13)"},
      {"finding", Cause::finding("reading vault.meta", "a symbolic link, not followed"),
       "reading vault.meta: a symbolic link, not followed"},
      {"byte found", Cause::found({}, {"protocol_version", 4, 0x02, true}),
       "protocol_version at offset 4 is 0x02"},
      {"length against the rest", Cause::found({}, {"data_length", 10, 9, false, 10}),
       "data_length at offset 10 is 9, expected 10"},
      {"met inside a larger step",
       Cause::io("member table", IoError::from_errno(EIO)).within("reading /tmp/v.kova-backup"),
       "reading /tmp/v.kova-backup (member table): Input/output error (os error 5)"},
      {"nothing known inside a larger step", Cause{}.within("reading /tmp/v"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(c.cause), c.text);
    // An empty Cause stays empty even inside within(), as the last case shows.
    EXPECT_EQ(static_cast<bool>(c.cause), !c.text.empty());
  }
}

// The run prints what() on its own and reads the OS error apart from it.
TEST(Cause, KeepsWhatAndTheErrorApart) {
  // what() holds only the step, without the errno text that describe appends.
  const Cause cause = Cause::io("creating /home/me/out", IoError::from_errno(EROFS));
  EXPECT_EQ(cause.what(), "creating /home/me/out");
  ASSERT_NE(cause.io_error(), nullptr);
  EXPECT_EQ(cause.io_error()->errno_value, EROFS);
  // A finding carries no OS error, so io_error() is null.
  EXPECT_EQ(Cause::finding("x", "y").io_error(), nullptr);
}

}  // namespace
}  // namespace kova::common
