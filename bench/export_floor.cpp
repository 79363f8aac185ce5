// The cost an export cannot avoid: read the vault's item files, then write a
// tree with the same directories, files and sizes as a given export into a
// staging directory beside dest and rename it onto dest, without decryption
// and without parsing.
//
//   kova_export_floor [--per-file] <vault-dir> <template-export> <dest>
//
// By default the tree is written the least costly way that keeps "complete or
// nothing" across a power cut: exclusive creates relative to held directory
// descriptors, no sync per file, one syncfs() before the rename and a sync of
// the parent after it. --per-file is the older scheme, kept as a reference:
// every file through a temporary name with a file sync, a rename and a
// directory sync (files under "_undecodable" and "_FAILED.txt" plain writes).
// Either way note files keep the template's modification time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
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

bool is_note(const Entry& e) { return e.relative.extension() == ".md"; }

void write_per_file(const fs::path& staging, const fs::path& dest, const std::vector<Entry>& entries,
                    const kova::common::SecureBuffer& pattern) {
  if (::mkdir(staging.c_str(), 0700) != 0) die("mkdir " + staging.string());
  for (const auto& e : entries) {
    const fs::path target = staging / e.relative;
    if (e.directory) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) die("mkdir " + target.string());
      continue;
    }
    const auto bytes = pattern.span().first(e.size);
    const std::string top = e.relative.begin()->string();
    if (top == "_undecodable" || top == "_FAILED.txt") {
      write_plain(target, bytes);
    } else {
      write_durable(target, bytes);
      if (is_note(e)) {
        const timespec times[2] = {{0, UTIME_OMIT}, e.mtime};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
      }
    }
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) die("rename " + staging.string());
  sync_dir(dest.parent_path());
}

void write_batched(const fs::path& staging, const fs::path& dest, const std::vector<Entry>& entries,
                   const kova::common::SecureBuffer& pattern) {
  const UniqueFd parent(::open(staging.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) die("open " + staging.parent_path().string());
  const std::string name = staging.filename();
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) die("mkdir " + staging.string());
  auto root = kova::common::open_dir_at(parent.get(), name.c_str());
  if (!root) die("open " + staging.string());
  // Directories stay open, as the export keeps those it made.
  std::unordered_map<std::string, UniqueFd> dirs;
  const auto dir_of = [&](const fs::path& relative) {
    const fs::path up = relative.parent_path();
    return up.empty() ? root->get() : dirs.at(up.native()).get();
  };
  for (const auto& e : entries) {
    const int at = dir_of(e.relative);
    const std::string leaf = e.relative.filename();
    if (e.directory) {
      if (::mkdirat(at, leaf.c_str(), 0777) != 0) die("mkdir " + e.relative.string());
      auto fd = kova::common::open_dir_at(at, leaf.c_str());
      if (!fd) die("open " + e.relative.string());
      dirs.emplace(e.relative.native(), std::move(*fd));
      continue;
    }
    auto fd = kova::common::create_new_at(at, leaf.c_str());
    if (!fd || !kova::common::write_all(fd->get(), pattern.span().first(e.size)))
      die("write " + e.relative.string());
    if (is_note(e)) {
      const timespec times[2] = {{0, UTIME_OMIT}, e.mtime};
      ::futimens(fd->get(), times);
    }
    if (!fd->close()) die("close " + e.relative.string());
  }
  dirs.clear();
  if (::syncfs(root->get()) != 0) die("syncfs " + staging.string());
  const std::string dest_name = dest.filename();
  if (::renameat(parent.get(), name.c_str(), parent.get(), dest_name.c_str()) != 0)
    die("rename " + staging.string());
  sync_dir(dest.parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  const bool per_file = argc == 5 && std::strcmp(argv[1], "--per-file") == 0;
  if (argc != 4 && !per_file) {
    std::fprintf(stderr, "usage: %s [--per-file] <vault-dir> <template-export> <dest>\n", argv[0]);
    return 2;
  }
  if (per_file) ++argv;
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
  // Directories before the files in them (and parents before children), as
  // the export creates them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    if (a.directory) return std::distance(a.relative.begin(), a.relative.end()) <
                            std::distance(b.relative.begin(), b.relative.end());
    return false;
  });
  kova::common::SecureBuffer pattern(largest);
  std::fill_n(pattern.data(), largest, std::uint8_t{'x'});

  const fs::path staging = dest.native() + ".staging-" + std::to_string(::getpid());
  if (per_file) {
    write_per_file(staging, dest, entries, pattern);
  } else {
    write_batched(staging, dest, entries, pattern);
  }
  std::uint64_t written = 0;
  for (const auto& e : entries) written += e.directory ? 0 : e.size;
  std::printf("read %llu bytes, wrote %zu entries, %llu bytes\n",
              static_cast<unsigned long long>(read_bytes), entries.size(),
              static_cast<unsigned long long>(written));
  return 0;
}
