// The cost an export cannot avoid: read the vault's item files, then write a
// tree with the same directories, files and sizes as a given export, with the
// same durability steps (temporary file, sync, rename, directory sync; the
// staging directory renamed onto the destination and its parent synced), but
// no decryption and no parsing.
//
//   kova_export_floor <vault-dir> <template-export> <dest>
//
// Files under "_undecodable" and "_FAILED.txt" are plain writes without sync,
// as in the export; note files keep the template's modification time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"

namespace {

namespace fs = std::filesystem;
using kova::common::UniqueFd;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

std::uint64_t g_counter = 0;

void sync_dir(const fs::path& dir) {
  if (!kova::common::sync_dir(dir)) die("sync " + dir.string());
}

// One file the way the export writes it.
void write_durable(const fs::path& final_path, std::span<const std::uint8_t> bytes) {
  struct stat st {};
  if (::stat(final_path.c_str(), &st) == 0) die("exists " + final_path.string());
  const fs::path tmp = final_path.native() + "." + std::to_string(::getpid()) + "-" +
                       std::to_string(g_counter++) + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) die("create " + tmp.string());
  if (!kova::common::write_all(fd.get(), bytes) || !kova::common::sync_fd(fd.get()) || !fd.close())
    die("write " + tmp.string());
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) die("rename " + tmp.string());
  sync_dir(final_path.parent_path());
}

void write_plain(const fs::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid() || !kova::common::write_all(fd.get(), bytes) || !fd.close())
    die("write " + path.string());
}

struct Entry {
  fs::path relative;
  std::uint64_t size;
  bool directory;
  timespec mtime;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <vault-dir> <template-export> <dest>\n", argv[0]);
    return 2;
  }
  const fs::path vault = argv[1];
  const fs::path templ = argv[2];
  const fs::path dest = fs::absolute(argv[3]);

  // Reading: every item the export opens, one at a time.
  // Buffers are the export's kind (large ones mapped with huge pages, one
  // reused for every file), so memory handling costs the floor no more.
  std::uint64_t read_bytes = 0;
  kova::common::SecureBuffer buffer;
  for (const char* area : {"notes", "snapshots", "attachments"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault / area, ec)) {
      if (!e.is_regular_file()) continue;
      if (!kova::common::read_file_into(e.path(), buffer)) die("read " + e.path().string());
      read_bytes += buffer.size();
    }
  }

  std::vector<Entry> entries;
  std::uint64_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(templ)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) die("stat " + e.path().string());
    const bool dir = S_ISDIR(st.st_mode);
    entries.push_back({fs::relative(e.path(), templ), static_cast<std::uint64_t>(st.st_size), dir,
                       st.st_mtim});
    if (!dir) largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(st.st_size));
  }
  // Directories before the files in them, as the export creates them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.directory && !b.directory; });
  kova::common::SecureBuffer pattern(largest);
  std::fill_n(pattern.data(), largest, std::uint8_t{'x'});

  const fs::path staging = dest.native() + ".staging-" + std::to_string(::getpid());
  if (::mkdir(staging.c_str(), 0700) != 0) die("mkdir " + staging.string());
  std::uint64_t written = 0;
  for (const auto& e : entries) {
    const fs::path target = staging / e.relative;
    if (e.directory) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) die("mkdir " + target.string());
      continue;
    }
    const auto bytes = std::as_const(pattern).span().first(e.size);
    const std::string top = e.relative.begin()->string();
    if (top == "_undecodable" || top == "_FAILED.txt") {
      write_plain(target, bytes);
    } else {
      write_durable(target, bytes);
      if (e.relative.extension() == ".md") {
        const timespec times[2] = {{0, UTIME_OMIT}, e.mtime};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
      }
    }
    written += e.size;
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) die("rename " + staging.string());
  sync_dir(dest.parent_path());
  std::printf("read %llu bytes, wrote %zu entries, %llu bytes\n",
              static_cast<unsigned long long>(read_bytes), entries.size(),
              static_cast<unsigned long long>(written));
  return 0;
}
