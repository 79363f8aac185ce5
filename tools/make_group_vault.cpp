// Writes the group vault the end-to-end tests export: an "NTV6" vault whose
// items key, preferences and attachments catalog hang off a group key. The
// output is a fixed function of the seed.
//
//   kova_make_group_vault <out-dir> <automerge-document>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "kova/testing/vault_builder.hpp"

namespace {

using kova::testing::Bytes;
using kova::testing::bytes_of;

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <out-dir> <automerge-document>\n", argv[0]);
    return 2;
  }
  kova::testing::seed_random(20261214);
  // An epoch over one byte wide, so its byte order shows in the group-key context.
  kova::testing::VaultBuilder vault({.layout = kova::protocol::VaultLayout::V2Group,
                                     .group_blob_size = 64,
                                     .group_key_epoch = 0x0102,
                                     .password = "kova demo"});
  const auto chart = vault.add_attachment("chart.svg", "image/svg+xml",
                                          bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"));
  const auto spec = vault.add_note(
      "---\ntitle: Roadmap\nfolder: Team/Specs\nupdated: 2026-12-10T08:15:30.25Z\n---\n"
      "Shared with the whole team.\n\n![[att:" + chart + "|chart.svg]]\n");
  vault.add_note("---\ntitle: roadmap\nfolder: team/specs\n---\nSame title, other case.\n");
  vault.add_note("---\ntitle: Retired\nfolder: Team\ntrashed: 2026-11-30T12:00:00Z\n---\ngone\n");
  vault.add_snapshot(kova::common::format_uuid(spec) + "__" +
                         kova::common::format_uuid(vault.next_note_id()) + ".kov",
                     spec, "---\ntitle: Roadmap\nfolder: Team/Specs\n---\nFirst draft.\n");
  vault.add_crdt_note(read_all(argv[2]));
  vault.set_prefs_json(kova::testing::VaultBuilder::prefs_with_folders({"Team/Archive"}));

  const auto dir = std::filesystem::path(argv[1]) / "group-vault";
  std::filesystem::remove_all(dir);
  vault.write(dir);
  return 0;
}
