/*
 * Checks that classify maps errno values and the portable error forms onto IoFailureKind, and that
 * describe prints them. It also checks that diag::emit reaches a consumer only while one is set.
 */
#include "kova/common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "kova/common/diag.hpp"

namespace kova::common {
namespace {

TEST(IoError, ClassifiesErrnoFirstThenPortableKind) {
  // Only EPERM, EACCES, ENOENT and ENOSPC get a kind of their own here. EROFS, EDQUOT and EEXIST
  // fall to Other, and write_zero counts as NoSpace.
  const std::vector<std::pair<IoError, IoFailureKind>> cases = {
      {IoError::from_errno(EPERM), IoFailureKind::PermissionDenied},
      {IoError::from_errno(EACCES), IoFailureKind::PermissionDenied},
      {IoError::from_errno(ENOENT), IoFailureKind::NotFound},
      {IoError::from_errno(ENOSPC), IoFailureKind::NoSpace},
      {IoError::from_errno(EROFS), IoFailureKind::Other},
      {IoError::from_errno(EDQUOT), IoFailureKind::Other},
      {IoError::from_errno(EEXIST), IoFailureKind::Other},
      {IoError::write_zero(), IoFailureKind::NoSpace},
      {IoError::unexpected_eof(), IoFailureKind::Other},
      {IoError::already_exists("taken"), IoFailureKind::Other},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(classify(error), kind) << describe(error);
  }
  // OS errors print the system's message followed by "(os error N)".
  EXPECT_EQ(describe(IoError::from_errno(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(describe(IoError::write_zero()), "failed to write whole buffer");
}

TEST(Diag, SilentWithoutConsumerAndDeliversFieldsWithOne) {
  const auto emit_one = [](IoFailureKind kind) {
    diag::emit(diag::Level::Warn, "layer::site",
               {{"message", "it failed"}, {"io_failure_kind", io_failure_kind_name(kind)}});
  };
  emit_one(IoFailureKind::Other);  // no consumer: nothing happens
  std::vector<std::string> seen;
  // The consumer joins the target and each name=value field into one line.
  diag::set_consumer([&](const diag::Event& e) {
    std::string line(e.target);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
    seen.push_back(line);
    EXPECT_EQ(e.level, diag::Level::Warn);
  });
  emit_one(IoFailureKind::NotFound);
  // An empty consumer switches delivery off again, so the third emit is not seen, and exactly one
  // line is.
  diag::set_consumer({});
  emit_one(IoFailureKind::Other);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "layer::site message=it failed io_failure_kind=NotFound");
}

}  // namespace
}  // namespace kova::common
