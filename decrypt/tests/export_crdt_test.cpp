// Notes whose content is a CRDT document: the text object under "text" is
// the note; a document without one (a scalar, list or map there) is kept raw
// like any undecodable note.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;

std::filesystem::path corpus(const std::string& name) {
  return std::filesystem::path(KOVA_SOURCE_DIR) / "automerge/tests/fixtures/corpus" /
         (name + ".automerge");
}

testing::Bytes read_bytes(const std::filesystem::path& p) {
  const std::string text = test::read_text(p);
  return testing::Bytes(text.begin(), text.end());
}

// The text the reference implementation reads from a corpus document.
std::string reference_text(const std::string& name) {
  std::ifstream manifest(std::filesystem::path(KOVA_SOURCE_DIR) /
                         "automerge/tests/fixtures/corpus/manifest.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string doc, kind, hex;
    std::getline(fields, doc, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, hex, '\t');
    if (doc != name) continue;
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return text;
  }
  ADD_FAILURE() << "no manifest entry for " << name;
  return {};
}

TEST(ExportCrdtNotes, ExportsTheTextObjectAndKeepsDocumentsWithoutOne) {
  testing::VaultBuilder vault;
  vault.add_crdt_note(read_bytes(corpus("concurrent-3-save-plus-incremental")));
  vault.add_crdt_note(read_bytes(corpus("shape-empty-text")));
  const auto scalar = vault.add_crdt_note(read_bytes(corpus("shape-plain-string")));
  // A list or map there would print, but it is not text.
  const auto list = vault.add_crdt_note(read_bytes(corpus("shape-list")));
  const auto map = vault.add_crdt_note(read_bytes(corpus("shape-map")));
  vault.add_crdt_note(
      read_bytes(std::filesystem::path(KOVA_SOURCE_DIR) / "examples/src/meeting.automerge"));
  ExportRun run;
  run.run(vault);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, kUnlocked + summary(3, 0, 1, 0, 0, 3) +
                                "kova-decrypt: 3 item(s) could not be decrypted; see "
                                "_undecodable/ and _FAILED.txt\n");
  const auto tree = run.tree();
  EXPECT_EQ(tree.at("Untitled.md"), reference_text("concurrent-3-save-plus-incremental"));
  EXPECT_EQ(tree.at("Untitled (1).md"), "");
  for (const auto& id : {scalar, list, map})
    EXPECT_TRUE(tree.contains("_undecodable/" + common::format_uuid(id) + ".kov"));
  const std::string& note = tree.at("Work/Meeting notes.md");
  EXPECT_TRUE(note.starts_with("---\ntitle: Meeting notes\nfolder: Work\n")) << note;
  EXPECT_NE(note.find("Alice: markdown"), std::string::npos);
  EXPECT_NE(note.find("Bob: keep the attachments too \xF0\x9F\x93\x8E"), std::string::npos);
}

}  // namespace
}  // namespace kova::decrypt
