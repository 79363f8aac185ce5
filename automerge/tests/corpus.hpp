#pragma once
// The committed corpus: documents saved by the reference implementation with
// the text it reads from each (manifest.tsv: name, status, hex of the text).

#include <fstream>
#include <string>
#include <vector>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/fs.hpp"

namespace kova::automerge::testing {

struct CorpusCase {
  std::string name;
  std::string status;  // text, missing, scalar, not-text, error
  std::string text;
  std::vector<std::uint8_t> bytes;
};

inline std::string corpus_dir() { return std::string(KOVA_SOURCE_DIR) + "/automerge/tests/fixtures/corpus/"; }
// Notes typed a keystroke per change by published writers; the third field
// of their manifest is the SHA-256 of the text, not the text.
inline std::string writers_dir() { return std::string(KOVA_SOURCE_DIR) + "/automerge/tests/fixtures/writers/"; }

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<CorpusCase> load_corpus(const std::string& dir = corpus_dir()) {
  std::vector<CorpusCase> cases;
  std::ifstream manifest(dir + "manifest.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty()) continue;
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    CorpusCase c{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1),
                 unhex(line.substr(t2 + 1)), {}};
    c.bytes = common::read_file(dir + c.name + ".automerge").value_or(std::vector<std::uint8_t>{});
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace kova::automerge::testing
