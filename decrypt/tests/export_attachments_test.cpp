// Attachments embedded in notes: written once each under a safe, unique
// name, with every embed rewritten. (A missing or damaged piece costs only
// itself: export_resilience_test.cpp.)

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;
using test::Tree;

std::string embed(const std::string& id, const std::string& tail = "") {
  return "![[att:" + id + (tail.empty() ? "" : "|" + tail) + "]]";
}

TEST(ExportAttachments, WritesEachOnceAndRewritesEveryEmbed) {
  testing::VaultBuilder vault;
  const auto photo = vault.add_attachment("image.png", "image/png", testing::bytes_of("PNG1"));
  const auto other = vault.add_attachment("Image.PNG", "image/png", testing::bytes_of("PNG2"));
  const auto blank = vault.add_attachment("...", "application/octet-stream", testing::bytes_of(""));
  const auto plan = vault.add_attachment("plan.md", "text/markdown", testing::bytes_of("# plan"));
  vault.add_note("---\ntitle: One\n---\n" + embed(photo, "image.png|w=200|h=100") + " " +
                 embed(photo) + "\n" + embed(blank));
  vault.add_note("---\ntitle: Two\n---\n" + embed(other, "x|alt=A | B") + embed(photo));
  vault.add_note("---\ntitle: Plan\nfolder: Attachments\n---\n" + embed(plan));
  ExportRun run;
  run.run(vault);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, kUnlocked + summary(3, 4, 1, 0, 0, 0));
  const Tree want = {
      {"One.md", "---\ntitle: One\n---\n![[image.png|200x100]] ![[image.png]]\n![[attachment]]"},
      {"Two.md", "---\ntitle: Two\n---\n![[Image (1).PNG|alt=A | B]]![[image.png]]"},
      // A note folder named like the attachments shares their names: on a
      // case-insensitive file system the two are one folder.
      {"Attachments/", ""},
      {"Attachments/Plan.md", "---\ntitle: Plan\nfolder: Attachments\n---\n![[plan (1).md]]"},
      {"attachments/", ""},
      {"attachments/image.png", "PNG1"},
      {"attachments/Image (1).PNG", "PNG2"},
      {"attachments/attachment", ""},
      {"attachments/plan (1).md", "# plan"},
  };
  EXPECT_EQ(run.tree(), want);
}

TEST(ExportAttachments, ADamagedCatalogDoesNotMatterWhenNothingIsEmbedded) {
  testing::VaultBuilder vault;
  vault.add_note("plain");
  ExportRun run;
  vault.write(run.vault);
  {
    std::ofstream junk(run.vault / "vault.attachments", std::ios::binary | std::ios::trunc);
    junk << "KVC5 damaged beyond repair, but never opened";
  }
  run.exec();
  EXPECT_EQ(run.result.status, 0) << run.result.err;
}

}  // namespace
}  // namespace kova::decrypt
