// Load + text of every document of a pool written by bench/note_pool.mjs, on one
// core: the best of several passes over the whole pool, as characters, bytes of
// document and changes per microsecond. Passes are timed in CPU time, which other
// programs on a shared machine do not stretch the way they stretch wall time.
//   kova_automerge_pool_bench POOL_DIR [ROUNDS]
// Prints one line: "documents N changes N chars N bytes N us N chars/us X bytes/us X
// changes/us X"; exits 1 when a document does not yield its text.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kova/automerge/document.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"

namespace {

struct Entry {
  std::vector<std::uint8_t> bytes;
  unsigned long long changes = 0, chars = 0;
};

bool load_text(const std::vector<std::uint8_t>& bytes) {
  const auto doc = kova::automerge::Document::load(bytes);
  if (!doc) return false;
  const auto value = doc->get_root("text");
  if (!value) return false;
  const auto* object = std::get_if<kova::automerge::ObjectRef>(&*value);
  return object != nullptr && doc->text(*object).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings: the reader timed as the export runs it.
  kova::common::platform::fix_malloc_thresholds();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kova_automerge_pool_bench POOL_DIR [ROUNDS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  std::FILE* manifest = std::fopen((dir / "manifest.tsv").c_str(), "r");
  if (manifest == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", (dir / "manifest.tsv").c_str());
    return 2;
  }
  std::vector<Entry> pool;
  char file[256];
  unsigned long long changes = 0, chars = 0, text_bytes = 0, doc_bytes = 0;
  while (std::fscanf(manifest, "%255s %llu %llu %llu %llu", file, &changes, &chars, &text_bytes,
                     &doc_bytes) == 5) {
    auto bytes = kova::common::read_file(dir / file);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", file);
      return 2;
    }
    pool.push_back({std::move(*bytes), changes, chars});
  }
  std::fclose(manifest);

  unsigned long long total_changes = 0, total_chars = 0, total_bytes = 0;
  for (const auto& e : pool) {
    total_changes += e.changes;
    total_chars += e.chars;
    total_bytes += e.bytes.size();
  }
  double best_us = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const std::clock_t t0 = std::clock();
    for (const auto& e : pool)
      if (!load_text(e.bytes)) {
        std::fprintf(stderr, "a document of the pool yields no text\n");
        return 1;
      }
    const std::clock_t t1 = std::clock();
    best_us = std::min(best_us, static_cast<double>(t1 - t0) * 1e6 / CLOCKS_PER_SEC);
  }
  std::printf("documents %zu changes %llu chars %llu bytes %llu us %.0f chars/us %.2f bytes/us %.2f "
              "changes/us %.3f\n",
              pool.size(), total_changes, total_chars, total_bytes, best_us,
              static_cast<double>(total_chars) / best_us, static_cast<double>(total_bytes) / best_us,
              static_cast<double>(total_changes) / best_us);
  return 0;
}
