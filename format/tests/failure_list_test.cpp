// The text of _FAILED.txt: one section per kind of failure in a fixed order,
// one line per item, whatever bytes a name from the vault holds.

#include "kova/format/failure_list.hpp"

#include <gtest/gtest.h>

namespace kova::format {
namespace {

TEST(FailureList, OneSectionPerKindOneEscapedLinePerItem) {
  FailureList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.ledger(), "");
  // Added out of section order, as the walk and publication meet them.
  list.add_unexported("notes/a.kov", "its text is not UTF-8", "a.kov");
  list.add_unread("attachments/b\nc", "not a regular file");
  list.add_undecrypted("s__1.kov");
  list.add_unexported("snapshots/a.kov", "its text is not UTF-8", "a (1).kov");
  list.add_unexported("attachments/d", "not in the attachments catalog", "");
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.ledger(),
            "The following notes and snapshots could not be decrypted and were preserved under "
            "_undecodable/:\n"
            "s__1.kov\n"
            "The following items were not read, so nothing of them is in this export:\n"
            "attachments/b\\nc: not a regular file\n"
            "The following items could not be exported; what could be read of them is kept "
            "under _undecodable/:\n"
            "notes/a.kov: its text is not UTF-8\n"
            "snapshots/a.kov: its text is not UTF-8, kept as a (1).kov\n"
            "attachments/d: not in the attachments catalog\n");
}

}  // namespace
}  // namespace kova::format
