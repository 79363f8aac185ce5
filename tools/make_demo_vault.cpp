// Writes the bundled demo vault: a vault directory and the same vault as a
// .kova-backup file. The output is a fixed function of the seed.
//
//   kova_make_demo_vault <out-dir> [automerge-document]
//
// With a document, one note of the CRDT format holds it.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kova/testing/container_builder.hpp"
#include "kova/testing/vault_builder.hpp"

namespace {

using kova::testing::Bytes;
using kova::testing::bytes_of;

// The password and recovery phrase are fixed, so every run unlocks with the same credentials.
constexpr std::string_view kPassword = "kova demo";
constexpr std::string_view kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";

// Reads the whole file into bytes. Binary mode keeps the bytes exactly as stored, with no newline
// translation.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A tiny valid PNG (1x1, one grey pixel), so the exported image opens.
const Bytes kPixel = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                      0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                      0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00,
                      0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x00, 0x00, 0x00,
                      0x82, 0x00, 0x81, 0x77, 0xcd, 0x72, 0xb6, 0x00, 0x00, 0x00, 0x00, 0x49,
                      0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means bad arguments, 1 means the container could not be written, and 0 means
  // success.
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <out-dir> [automerge-document]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // The seed is set before the builder is created, so everything the builder generates afterwards
  // follows from it.
  kova::testing::seed_random(20261213);

  kova::protocol::KdfParams kdf{65536, 2, 2, 0x13};
  kova::testing::VaultBuilder vault({.layout = kova::protocol::VaultLayout::V2,
                                     .password = std::string(kPassword),
                                     .recovery_phrase = std::string(kPhrase),
                                     .kdf = kdf});
  // The returned attachment id is spliced into the note bodies as "att:<id>" embeds, so an
  // attachment must be added before any note that embeds it.
  const auto pixel = vault.add_attachment("pixel.png", "image/png", kPixel);
  const auto sheet = vault.add_attachment("budget.csv", "text/csv",
                                          bytes_of("item,amount\nrent,900\nfood,300\n"));

  // The embed options after the id are separated by "|": file name, width, height and alt text.
  vault.add_note(
      "---\ntitle: Welcome\nupdated: 2026-12-01T09:30:00Z\n---\n"
      "# Welcome\n\nThis note was exported by kova-decrypt.\n\n"
      "![[att:" + pixel + "|pixel.png|w=64|h=64|alt=A single grey pixel]]\n");
  // The id of this note is kept so the snapshot below can name it as its parent note.
  const auto plan = vault.add_note(
      "---\ntitle: Plan: Q1\nfolder: Work/Projects\nupdated: 2026-11-20T17:05:00+01:00\n---\n"
      "- ship the exporter\n- write the manual\n\nBudget: ![[att:" + sheet + "|budget.csv]]\n");
  // This note has the same title and folder as the one above.
  vault.add_note("---\ntitle: Plan: Q1\nfolder: Work/Projects\n---\nA second note with the same "
                 "title gets its own file.\n");
  vault.add_note("---\ntitle: Groceries\nfolder: Home\n---\n- bread\n- ![[att:" + pixel +
                 "|w=16]] tiny picture\n");
  // The "trashed" front-matter field marks this note as deleted.
  vault.add_note("---\ntitle: Old idea\nfolder: Work\ntrashed: 2026-10-02T08:00:00Z\n---\n"
                 "Deleted, but still exported into _trash.\n");
  // The snapshot file name is the plan's UUID, then "__", then the UUID from next_note_id(), then
  // ".kov".
  vault.add_snapshot(kova::common::format_uuid(plan) + "__" +
                         kova::common::format_uuid(vault.next_note_id()) + ".kov",
                     plan, "---\ntitle: Plan: Q1\nfolder: Work/Projects\n---\n- ship\n");
  // The CRDT note is added only when a document path is given.
  if (argc == 3) vault.add_crdt_note(read_all(argv[2]));
  vault.set_prefs_json(kova::testing::VaultBuilder::prefs_with_folders({"Archive/2025", "Work"}));

  const auto dir = out / "demo-vault";
  // The container is built from a listing of this directory, so files left from an earlier run
  // would otherwise end up in the backup.
  std::filesystem::remove_all(dir);
  vault.write(dir);

  std::vector<kova::testing::ContainerMember> members;
  // Only regular files become members, each named by its path relative to the vault directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      members.push_back({std::filesystem::relative(e.path(), dir).string(), read_all(e.path())});
  }
  if (!kova::testing::write_container_file(out / "demo.kova-backup", members)) {
    std::fprintf(stderr, "cannot write the container\n");
    return 1;
  }
  return 0;
}
