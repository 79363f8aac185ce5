#include "kova/format/notes/export_mtime.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "kova/common/diag.hpp"
#include "kova/common/fs.hpp"
#include "temp_dir.hpp"

namespace kova::format::notes {
namespace {

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

// Collects the events emitted while it lives.
class EventLog {
 public:
  EventLog() {
    common::diag::set_consumer([this](const common::diag::Event& e) {
      std::string line(e.target);
      for (const auto& f : e.fields) line += "|" + std::string(f.name) + "=" + std::string(f.value);
      lines.push_back(line);
    });
  }
  ~EventLog() { common::diag::set_consumer({}); }
  std::vector<std::string> lines;
};

TEST(ApplyUpdatedMtime, SetsModificationTimeToTheNanosecondAndLeavesAccessTime) {
  test::TempDir dir;
  const auto file = dir.path() / "n.md";
  std::ofstream(file) << "body";
  const struct timespec atime_only[2] = {{1000000, 7}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), atime_only, 0), 0);

  EventLog log;
  {
    const common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    apply_updated_mtime(fd.get(), TimePoint{1709290800, 123456789});
  }
  const struct stat st = stat_of(file);
  EXPECT_EQ(st.st_mtim.tv_sec, 1709290800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 7);
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
  EXPECT_TRUE(log.lines.empty());
}

TEST(ApplyUpdatedMtime, AbsentTimeChangesNothing) {
  test::TempDir dir;
  const auto file = dir.path() / "n.md";
  std::ofstream(file) << "body";
  const struct timespec both[2] = {{5, 0}, {6, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
  const common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  apply_updated_mtime(fd.get(), std::nullopt);
  EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 6);
}

TEST(ApplyUpdatedMtime, FailureEmitsTheWarningAndReturns) {
  EventLog log;
  apply_updated_mtime(-1, TimePoint{1, 0});
  EXPECT_EQ(log.lines,
            std::vector<std::string>{
                "kova_format::notes::export_mtime|message=export mtime set from frontmatter "
                "updated: failed (non-fatal; export already succeeded)|stage=export_mtime|"
                "io_failure_kind=Other"});
}

}  // namespace
}  // namespace kova::format::notes
