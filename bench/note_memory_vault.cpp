// Writes a vault of Automerge notes for the note-memory benchmark, with the
// test vault's password and key derivation:
//   kova_note_memory_vault <vault-dir> [--typed CHARS] [--document FILE] [--notes N]
//     --typed CHARS    a note of CHARS characters typed one after another, its
//                      value column deflated about 1000 to 1 (250000000: a bomb of 243 KB)
//     --document FILE  a note holding this Automerge document
//     --notes N        ordinary markdown notes beside them (3)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/testing/doc_builder.hpp"
#include "kova/common/fs.hpp"
#include "kova/testing/vault_builder.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kova_note_memory_vault <vault-dir> [--typed CHARS] "
                         "[--document FILE] [--notes N]\n");
    return 2;
  }
  kova::testing::VaultBuilder vault;
  int notes = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--typed") {
      const auto chars = std::strtoull(argv[i + 1], nullptr, 10);
      vault.add_crdt_note(kova::automerge::testing::typed_text(chars, true));
    } else if (flag == "--document") {
      auto bytes = kova::common::read_file(argv[i + 1]);
      if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
        return 1;
      }
      vault.add_crdt_note(*bytes);
    } else if (flag == "--notes") {
      notes = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  for (int n = 0; n < notes; ++n)
    vault.add_note("---\ntitle: note " + std::to_string(n) + "\n---\nan ordinary note\n");
  vault.write(argv[1]);
  return 0;
}
