// Folder placement as pure bookkeeping: safe segments, the export's own names
// and files kept free, and the depth and length cuts at their exact edges.

#include "folder_tree.hpp"
#include "walk_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::format {
namespace {

// n copies of segment joined with "/".
std::string joined(std::size_t n, const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : "/") + segment;
  return out;
}

TEST(FolderTree, PlacesSafeBoundedFoldersBesideTheExportsOwnNames) {
  const std::vector<std::string_view> files = {"_FAILED.txt"};
  const std::vector<std::string_view> shared = {"attachments", "_trash"};
  FolderTree tree(files, shared);
  tree.names_in(FolderTree::kRoot).insert(export_dedup_key("Plan.md"));  // a note's file

  // Nine 204-byte segments, their separators and a 203-byte one: 2,048 bytes.
  const std::string d204(204, 'd');
  std::vector<std::string> at_limit(9, d204);
  at_limit.push_back(std::string(203, 'e'));
  std::vector<std::string> past_limit = at_limit;
  past_limit.back() += 'e';

  struct Case {
    std::vector<std::string> segments;
    std::string relative;
    bool shortened = false;
  };
  const std::vector<Case> cases = {
      {{"Work", "Projects"}, "Work/Projects"},
      {{"a", "..", "Q1: plans"}, "a/_/Q1_ plans"},
      // The export's own folders are shared, in any letter case.
      {{"Attachments", "x"}, "Attachments/x"},
      {{"attachments"}, "attachments"},
      {{"_trash"}, "_trash"},
      {{"_FAILED.txt", "in"}, "_FAILED (1).txt/in"},
      {{"Plan.md", "in"}, "Plan (1).md/in"},
      {{"plan.md"}, "plan (1).md"},
      {std::vector<std::string>(128, "d"), joined(128, "d")},
      {std::vector<std::string>(129, "d"), joined(128, "d"), true},
      {at_limit, joined(9, d204) + "/" + std::string(203, 'e')},
      {past_limit, joined(9, d204), true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> views(c.segments.begin(), c.segments.end());
    const auto placed = tree.place(views);
    EXPECT_EQ(placed.relative.text, c.relative) << c.segments.front();
    EXPECT_EQ(placed.shortened, c.shortened) << c.segments.front();
  }

  const auto trash = tree.place_own("_trash");
  EXPECT_EQ(trash.relative.text, "_trash");
  EXPECT_EQ(tree.place_own("_trash").dir, trash.dir);
  EXPECT_EQ(tree.place(std::vector<std::string_view>{"_TRASH"}).dir, trash.dir);
  EXPECT_EQ(tree.place(std::vector<std::string_view>{"attachments"}).dir, tree.shared("attachments"));
  // Byte-exact paths: "Attachments" and "attachments" count apart, "_trash" once.
  EXPECT_EQ(tree.size(), 2u + 3u + 2u + 1u + 1u + 2u + 2u + 1u + 128u + 10u + 1u);
}

// A segment whose every variant is a note's file lands in its parent, and
// folders after it go on from where the search ended instead of trying every
// variant again (thousands of notes in such a folder took minutes).
TEST(FolderTree, ASegmentWithNoVariantLeftIsSearchedOnce) {
  FolderTree tree({}, {});
  TakenSet& root = tree.names_in(FolderTree::kRoot);
  root.insert(export_dedup_key("foo.md"));
  for (std::uint32_t n = 1; n <= 9999; ++n) root.insert(export_dedup_key(suffixed_filename("foo.md", n)));
  for (int i = 0; i < 2000; ++i) {
    const auto none = tree.place(std::vector<std::string_view>{"Foo.md", "in"});
    ASSERT_EQ(none.relative.text, "");
    ASSERT_TRUE(none.shortened);
  }
  // The search does not start over: a variant freed behind it (taken names
  // never are, in an export) is not tried again.
  root.erase(export_dedup_key("foo (5).md"));
  EXPECT_EQ(tree.place(std::vector<std::string_view>{"foo.md"}).relative.text, "");
}

// A note's folder line of millions of segments is split only as far as
// placement looks.
TEST(FolderTree, AFolderPathIsSplitNoDeeperThanPlacementLooks) {
  const std::string deep = joined(1'000'000, "a");
  EXPECT_EQ(split_folder_path(deep).size(), kMaxFolderDepth + 1);
  EXPECT_EQ(split_folder_path("/a//b/").size(), 2u);
  FolderTree tree({}, {});
  const auto segments = split_folder_path(deep);
  const auto placed = tree.place(segments);
  EXPECT_EQ(placed.relative.text, joined(kMaxFolderDepth, "a"));
  EXPECT_TRUE(placed.shortened);
}

// Below a long destination the tree keeps to the room left: whole segments
// up to the exact byte, and never past its own limit whatever room is left.
TEST(FolderTree, KeepsToTheRoomALongDestinationLeaves) {
  const std::vector<std::string_view> files = {"_FAILED.txt"};
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  const std::string c(200, 'c');
  const std::vector<std::string_view> three = {a, b, c};
  struct Case {
    std::size_t limit;
    std::string relative;
    std::size_t levels;  // all of them counted as folders
  };
  const std::vector<Case> cases = {
      {602, a + "/" + b + "/" + c, 3},
      {601, a + "/" + b, 2},
      {401, a + "/" + b, 2},
      {400, a, 1},
      {199, "", 0},
  };
  for (const auto& row : cases) {
    FolderTree tree(files, {});
    tree.limit_bytes(row.limit);
    const auto placed = tree.place(three);
    EXPECT_EQ(placed.relative.text, row.relative) << row.limit;
    EXPECT_EQ(placed.shortened, row.levels < 3) << row.limit;
    EXPECT_EQ(tree.size(), row.levels) << row.limit;
  }

  FolderTree roomy(files, {});
  roomy.limit_bytes(1'000'000);
  const std::vector<std::string> eleven(11, a);
  const std::vector<std::string_view> views(eleven.begin(), eleven.end());
  EXPECT_EQ(roomy.place(views).relative.text, joined(10, a));
}

// While a shared directory is held, a placement whose first level lands there
// (in any spelling that sanitizes or folds to its name) stops before anything
// is recorded; once released, it is entered with the names the caller put in.
TEST(FolderTree, APlacementIntoAHeldDirectoryStopsBeforeChoosingAnyName) {
  const std::vector<std::string_view> files = {"_FAILED.txt"};
  const std::vector<std::string_view> shared = {"attachments", "snapshots"};
  struct Case {
    std::vector<std::string> segments;
    bool held;
    std::string relative;  // once released
  };
  const std::vector<Case> cases = {
      {{"snapshots", "s.kov"}, true, "snapshots/s (1).kov"},
      {{"Snapshots", "s.kov"}, true, "Snapshots/s (1).kov"},
      {{"SNAPSHOTS"}, true, "SNAPSHOTS"},
      {{"snapshots.", "S.KOV"}, true, "snapshots/S (1).KOV"},
      {{" snapshots . ", "in"}, true, "snapshots/in"},
      {{"snapshots (1)"}, false, "snapshots (1)"},
      {{"snapshot", "s.kov"}, false, "snapshot/s.kov"},
      {{"_snapshots"}, false, "_snapshots"},
      {{"Work", "snapshots"}, false, "Work/snapshots"},
      {{"attachments"}, false, "attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments.front());
    FolderTree tree(files, shared);
    tree.hold("snapshots");
    const std::vector<std::string_view> views(c.segments.begin(), c.segments.end());
    if (c.held) {
      for (int again = 0; again < 2; ++again) {
        const auto placed = tree.place(views);
        EXPECT_TRUE(placed.held);
        EXPECT_EQ(placed.dir, tree.shared("snapshots"));
        EXPECT_EQ(placed.relative.text, "");
        EXPECT_EQ(tree.size(), 0u);
      }
      tree.names_in(tree.shared("snapshots")).insert(export_dedup_key("s.kov"));
      tree.release("snapshots");
    }
    const auto placed = tree.place(views);
    EXPECT_FALSE(placed.held);
    EXPECT_EQ(placed.relative.text, c.relative);
    EXPECT_EQ(tree.size(), views.size());
  }
}

}  // namespace
}  // namespace kova::format
