// Writes the seed corpus of every fuzz target under the given directory
// (fuzz/corpus): valid inputs of each format, the sealed ones made with the
// fixed keys of fuzz_support.hpp. Rerun after a format changes; sealed seeds
// differ on every run because nonces and item keys are random.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "kova/protocol/attachment_blob.hpp"
#include "kova/protocol/legacy_note_blob.hpp"
#include "kova/protocol/crdt_note_blob.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/testing/container_builder.hpp"
#include "kova/testing/item_blobs.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"

namespace {

using namespace kova;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

fs::path g_root;

void write_seed(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

void write_text(const std::string& target, const std::string& name, std::string_view text) {
  write_seed(target, name, testing::bytes_of(text));
}

const std::string kPrefs =
    R"({"active_workspace":"w","deliberate_folders":["Work/Projects","Archive"],)"
    R"("color_groups":[{"id":"g","name":"Work","color":"#ff0000","enabled":true,)"
    R"("filter":{"kind":"hasTag","tag":"w"}}],"screen_capture_protection":false,"theme":"dark"})";
const std::string kCatalog =
    R"({"a1":{"filename":"f.png","content_type":"image/png","size":5,"created_at":7,)"
    R"("updated_at":9,"version":1}})";
const std::string kNote =
    "---\ntitle: \"Plan\"\nfolder: Work\nupdated: 2024-03-01T10:00:00.5+01:00\n---\n"
    "# Plan\n\n![[att:" + std::string(64, 'a') + "|photo|w=200|h=100|alt=A cat]]\n";

// A sealed seed that does not open under the fixed keys would never reach the
// stages behind authentication.
void require(bool opened, const char* what) {
  if (!opened) {
    std::fprintf(stderr, "seed does not open under the fixed keys: %s\n", what);
    std::exit(1);
  }
}

const fs::path kAutomergeFixtures = fs::path(KOVA_SOURCE_DIR) / "automerge/tests/fixtures/corpus";

Bytes read_fixture(const std::string& name) {
  std::ifstream in(kAutomergeFixtures / name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read fixture %s\n", name.c_str());
    std::exit(1);
  }
  return bytes;
}

// The small documents of the Automerge fixtures (made with the reference
// implementation's npm package) and two compressed ones.
void automerge_seeds() {
  for (const auto& entry : fs::directory_iterator(kAutomergeFixtures)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".automerge")) continue;
    const bool compressed = name == "single-ascii-compressed.automerge" ||
                            name == "concurrent-2-compressed.automerge";
    if (entry.file_size() > 2048 && !compressed) continue;
    write_seed("automerge", name.substr(0, name.size() - 10), read_fixture(name));
  }
}

void vault_meta_seeds() {
  using protocol::VaultLayout;
  struct Layout {
    const char* name;
    VaultLayout layout;
    std::uint8_t flags;
  };
  const Layout layouts[] = {
      {"kvv1", VaultLayout::V1, 0x00},      {"ntv5-00", VaultLayout::V2, 0x00},
      {"ntv5-10", VaultLayout::V2, 0x10},   {"ntv5-01", VaultLayout::V2, 0x01},
      {"ntv5-11", VaultLayout::V2, 0x11},   {"ntv5-02", VaultLayout::V2, 0x02},
      {"ntv5-12", VaultLayout::V2, 0x12},   {"ntv6", VaultLayout::V2Group, 0x00},
  };
  for (const Layout& l : layouts) {
    testing::VaultMetaOptions options;
    options.layout = l.layout;
    options.extension_flags = l.flags;
    write_seed("vault_meta", l.name, testing::build_vault_meta(options).bytes);
  }
}

void sealed_seeds() {
  using protocol::FormatVersion;
  for (const auto version : {FormatVersion::V1, FormatVersion::V2}) {
    const std::string v = version == FormatVersion::V1 ? "v1" : "v2";
    for (const auto& [name, kind, text] :
         {std::tuple{"prefs-", protocol::kPrefsBlob, kPrefs},
          std::tuple{"catalog-", protocol::kAttachmentsCatalogBlob, kCatalog}}) {
      const Bytes file = testing::seal_singleton_blob(kind, version, fuzz::kSingletonSubkey,
                                                      fuzz::kAccountHash, testing::bytes_of(text));
      require(protocol::open_singleton_blob_any(kind, fuzz::kSingletonSubkey, fuzz::kAccountHash,
                                                file).has_value(), name);
      write_seed("singleton_envelope", name + v, file);
    }
    for (const auto& [name, content] :
         {std::pair{"attachment-", std::string_view("\x89PNG\r\n\x1a\n")},
          std::pair{"empty-", std::string_view()}}) {
      const Bytes blob = testing::seal_attachment_blob(version, fuzz::kItemsKey, fuzz::kItemsKeyId,
                                                       fuzz::kAttachmentId, fuzz::kContentType,
                                                       testing::bytes_of(content));
      require(protocol::decode_attachment_blob(blob, fuzz::kAttachmentId, fuzz::kContentType,
                                               fuzz::kItemsKey, fuzz::kItemsKeyId).has_value(),
              name);
      write_seed("attachment_blob", name + v, blob);
    }
  }
  using testing::NoteBlobFormat;
  const auto note = [](NoteBlobFormat format, std::span<const std::uint8_t> content) {
    Bytes blob = testing::seal_note_blob(format, fuzz::kItemsKey, fuzz::kItemsKeyId, fuzz::kNoteId,
                                         content);
    const bool opened =
        format == NoteBlobFormat::Markdown
            ? protocol::decode_legacy_note_blob(blob, fuzz::kNoteId, fuzz::kItemsKey,
                                                fuzz::kItemsKeyId)
                  .has_value()
            : protocol::decode_crdt_note_blob(blob, fuzz::kNoteId, fuzz::kItemsKey,
                                              fuzz::kItemsKeyId)
                  .has_value();
    require(opened, "note blob");
    return blob;
  };
  write_seed("note_blob", "kv01-note", note(NoteBlobFormat::Markdown, testing::bytes_of(kNote)));
  write_seed("note_blob", "kv01-empty", note(NoteBlobFormat::Markdown, {}));
  const Bytes document = read_fixture("single-ascii-save.automerge");
  write_seed("note_blob", "nc05-document", note(NoteBlobFormat::Crdt, document));
  write_seed("note_blob", "nc05-empty", note(NoteBlobFormat::Crdt, {}));
}

void container_seeds() {
  const auto member = [](std::string path, std::string_view data) {
    const auto bytes = testing::bytes_of(data);
    return testing::ContainerMember{std::move(path), Bytes(bytes.begin(), bytes.end()), 1};
  };
  const std::vector<testing::ContainerMember> vault = {
      member("vault.meta", "meta bytes"),
      member("vault.prefs", "prefs"),
      member("notes/0b7e5a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c.kov", "first note"),
      member("snapshots/0b7e5a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c__11111111-2222-4333-8444-555555555555.kov",
             "snapshot"),
      member("attachments/" + std::string(64, 'a'), "attachment"),
      member("vault.themes", ""),
  };
  write_seed("container", "vault", testing::build_container(vault));
  write_seed("container", "one-member", testing::build_container(std::span(vault).first(1)));
  write_seed("container", "empty", testing::build_container({}));
}

void text_seeds() {
  write_text("attachments_catalog", "one-entry", kCatalog);
  write_text("attachments_catalog", "empty", "{}");
  write_text("attachments_catalog", "two-entries",
             R"({"a1":{"filename":"a\tb \u00e9.png","content_type":"image/png","size":0,)"
             R"("created_at":1,"deleted_at":2},"b2":{"filename":"c","content_type":"t",)"
             R"("size":18446744073709551615,"created_at":7,"x":[{"a":[1,{"b":null}],"c":{}},[],"s"]}})");

  write_text("prefs", "full", kPrefs);
  write_text("prefs", "minimal", R"({"screen_capture_protection":true})");
  write_text("prefs", "lists-and-maps",
             R"({"ai_provider_key":"s\u00e9cret","device_names":{"d":"Phone"},)"
             R"("editor_layout":{"left_collapsed":true,"left_width":1,"right_collapsed":false,"right_width":2},)"
             R"("field_clocks":{"a":1},"item_order":{"f":["a","b"]},"ribbon_items":[],)"
             R"("saved_views":[{"id":"v","name":"n","view_type":"list","filters":{"kind":"all"}}],)"
             R"("screen_capture_protection":false,"spell_languages":["en"],"view_order":["v"]})");

  write_text("record_lists", "saved-views",
             R"([{"id":"v1","name":"All","view_type":"cards","card_size":2,"columns":["a"],)"
             R"("sort":{"key":"updated","direction":"desc"},"filters":{"kind":"and","children":[)"
             R"({"kind":"not","child":{"kind":"hasTag","tag":"x"}},{"kind":"property","key":"k",)"
             R"("op":">=","value":"1"},{"kind":"inFolder","path":"a/b"},{"kind":"search","query":"q"}]},)"
             R"("group_by":"g"}])");
  write_text("record_lists", "color-groups",
             R"([{"id":"g","name":"Work","color":"#ff0000","enabled":true,"filter":{"kind":"or",)"
             R"("children":[{"kind":"all"}]}}])");
  write_text("record_lists", "paired-extensions",
             R"([ {"extension_id":"e1","token_value":"s\u00e9cret","revoked":false,"paired_at":-5} ])");

  write_text("frontmatter", "note", kNote);
  write_text("frontmatter", "quoted-and-comments",
             "---\ntitle: 'A: \"quoted\"'\nupdated: \"2024-02-29T23:59:59Z\" # leap day\n"
             "trashed: 1970-01-01T00:00:01.123456789-00:30 # gone\n---\nbody\n");
  write_text("frontmatter", "block-scalar", "---\ntitle: |\n  text\n---\n");

  write_text("embed", "note", kNote);
  write_text("embed", "several",
             "a ![[att:" + std::string(64, '0') + "]] b ![[att:" + std::string(64, 'f') +
                 "|label|h=20|x-y=1|w=8192]] ![[att:" + std::string(63, '1') + "]]");

  using namespace std::string_literals;  // arguments are separated by NUL bytes
  write_text("args", "paths", "--history\0vault\0out"s);
  write_text("args", "all-flags", "--recovery\0--yes\0--history\0a.kova-backup\0b"s);
  write_text("args", "help", "-h"s);
  write_text("args", "unknown", "--bogus\0x\0y"s);

  write_text("export_naming", "note", "\xffPlan: Q3/Q4 review.md");
  write_text("export_naming", "device", "\x10" "CON.txt");
  write_text("export_naming", "short-cap", "\x05" "a very long name with an extension.markdown");
  write_text("export_naming", "unicode", "\xff  \xe2\x80\x83" "Cafe\xcc\x81 \xe3\x80\x80 notes...  ");
  write_text("export_naming", "controls", "\x20\x01tab\there\x7f.");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  vault_meta_seeds();
  sealed_seeds();
  container_seeds();
  text_seeds();
  automerge_seeds();
  return 0;
}
