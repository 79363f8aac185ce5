// Prints the text at key "text" of a document's root map, or checks a corpus
// manifest ("name<TAB>status<TAB>hex text" lines) against this reader.
//   automerge_text FILE            exit 0 text, 2 load error, 3 missing, 4 scalar,
//                                  5 not a text object (a list or map)
//   automerge_text --check MANIFEST

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kova/automerge/document.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/text.hpp"

namespace {

using kova::automerge::Document;

std::string hex(std::string_view s) {
  return kova::common::lower_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

struct Outcome {
  std::string status;  // text, missing, scalar, not-text, error
  std::string text;
};

Outcome read_text(const std::vector<std::uint8_t>& bytes) {
  auto doc = Document::load(bytes);
  if (!doc) return {"error", std::string(kova::automerge::describe(doc.error().kind))};
  auto value = doc->get_root("text");
  if (!value) return {"missing", {}};
  const auto* object = std::get_if<kova::automerge::ObjectRef>(&*value);
  if (object == nullptr) return {"scalar", {}};
  if (object->type != kova::automerge::ObjectType::Text) return {"not-text", {}};
  auto text = doc->text(*object);
  if (!text) return {"error", "text too long"};
  return {"text", std::string(text->view())};
}

int check(const std::string& manifest_path) {
  std::ifstream manifest(manifest_path);
  if (!manifest) {
    std::cerr << "cannot open " << manifest_path << "\n";
    return 2;
  }
  const std::string dir = manifest_path.substr(0, manifest_path.find_last_of('/') + 1);
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(manifest, line)) {
    if (line.empty()) continue;
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    const std::string name = line.substr(0, t1);
    const std::string status = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string want = t2 == std::string::npos ? "" : line.substr(t2 + 1);
    auto bytes = kova::common::read_file(dir + name + ".automerge");
    ++cases;
    if (!bytes) {
      std::cout << "FAIL " << name << ": unreadable\n";
      ++failures;
      continue;
    }
    const Outcome got = read_text(*bytes);
    const bool ok = got.status == status && (status != "text" || hex(got.text) == want);
    if (!ok) {
      ++failures;
      std::cout << "FAIL " << name << ": expected " << status << ", got " << got.status;
      if (got.status == "error") std::cout << " (" << got.text << ")";
      std::cout << "\n";
    }
  }
  std::cout << cases << " cases, " << failures << " failures\n";
  return failures == 0 && cases > 0 ? 0 : 1;
}

// Best wall time of several load + text runs, for the benchmark.
int time_runs(const std::string& file, int runs) {
  auto bytes = kova::common::read_file(file);
  if (!bytes) return 2;
  double best = 1e300;
  std::size_t size = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome got = read_text(*bytes);
    const auto t1 = std::chrono::steady_clock::now();
    size = got.text.size();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::cout << "kova load+text: " << best << " ms (best of " << runs << "), " << size
            << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings: timings and memory as the export sees them.
  kova::common::platform::fix_malloc_thresholds();
  if (argc == 3 && std::string(argv[1]) == "--check") return check(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--time") return time_runs(argv[2], std::stoi(argv[3]));
  if (argc != 2) {
    std::cerr << "usage: automerge_text FILE | --check MANIFEST\n";
    return 2;
  }
  auto bytes = kova::common::read_file(argv[1]);
  if (!bytes) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  const Outcome got = read_text(*bytes);
  if (got.status == "error") {
    std::cerr << "load failed: " << got.text << "\n";
    return 2;
  }
  if (got.status == "not-text") {
    std::cerr << "\"text\" is not a text object\n";
    return 5;
  }
  if (got.status != "text") return got.status == "missing" ? 3 : 4;
  std::fwrite(got.text.data(), 1, got.text.size(), stdout);
  return 0;
}
