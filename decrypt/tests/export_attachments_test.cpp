// Attachments embedded in notes: written once each under a safe, unique
// name, with every embed rewritten; every missing or damaged piece fails the
// export with its own line and leaves nothing behind.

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
      // The export's own folder keeps its name; the note folder moves aside.
      {"Attachments (1)/", ""},
      {"Attachments (1)/Plan.md", "---\ntitle: Plan\nfolder: Attachments\n---\n![[plan.md]]"},
      {"attachments/", ""},
      {"attachments/image.png", "PNG1"},
      {"attachments/Image (1).PNG", "PNG2"},
      {"attachments/attachment", ""},
      {"attachments/plan.md", "# plan"},
  };
  EXPECT_EQ(run.tree(), want);
}

TEST(ExportAttachments, EachMissingOrDamagedPieceFailsTheExport) {
  const std::string missing = "kova-decrypt: export failed: a referenced attachment is missing\n";
  const std::string corrupt =
      "kova-decrypt: export failed: a referenced attachment could not be decrypted\n";
  struct Case {
    const char* name;
    std::function<void(testing::VaultBuilder&, const std::string& id)> spoil;
    std::function<void(const std::filesystem::path& vault, const std::string& id)> damage;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"entry missing from the catalog",
       [](auto& v, const auto&) { v.set_catalog_json(std::string("{}")); }, nullptr, missing},
      {"no catalog file",
       [](auto& v, const auto&) { v.set_catalog_json(std::nullopt); }, nullptr, missing},
      {"blob file missing", nullptr,
       [](const auto& dir, const auto& id) { std::filesystem::remove(dir / "attachments" / id); },
       missing},
      {"blob does not decrypt", nullptr,
       [](const auto& dir, const auto& id) {
         std::filesystem::resize_file(dir / "attachments" / id, 150);
       },
       corrupt},
      {"content type differs in letter case",
       [](auto& v, const auto& id) {
         v.add_catalog_entry(id, {"a.png", "Image/PNG", 3});
       },
       nullptr, corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VaultBuilder vault;
    const auto id = vault.add_attachment("a.png", "image/png", testing::bytes_of("abc"));
    vault.add_note("fine");
    vault.add_note(embed(id));
    if (c.spoil) c.spoil(vault, id);
    ExportRun run;
    vault.write(run.vault);
    if (c.damage) c.damage(run.vault, id);
    run.exec();
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, kUnlocked + c.line);
    EXPECT_EQ(run.siblings(), std::vector<std::string>{"vault"});
  }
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
