#pragma once
// Files the walk and publication create in the staging tree. Every create is
// exclusive; where the file system says a name exists although the export's
// own key says it is free (a case-insensitive file system folds more than
// ASCII case: "ä.md" after "Ä.md"), the item takes its next free form instead
// of stopping the export. Private to format.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/format/notes/frontmatter.hpp"
#include "kova/format/staging_dir.hpp"
#include "stopped_searches.hpp"

namespace kova::format {

// The one call that creates a file and writes its bytes (write_new_file_at).
using CreateStagedFileFn = common::IoResult<common::UniqueFd> (*)(
    int dirfd, const std::string& name, std::span<const std::uint8_t> bytes);
// Replaces that call, so a test can act as a file system that folds names
// together; nullptr restores it.
void set_create_staged_file_for_testing(CreateStagedFileFn fn) noexcept;

// The one call that makes a note folder with its missing ancestors
// (StagingDir::make_dirs), and its test replacement; nullptr restores it.
using MakeStagedDirsFn = common::IoResult<HeldDir> (*)(StagingDir& staging,
                                                       std::string_view relative);
void set_make_staged_dirs_for_testing(MakeStagedDirsFn fn) noexcept;
[[nodiscard]] common::IoResult<HeldDir> make_staged_dirs(StagingDir& staging,
                                                         std::string_view relative);

// Called once for every form of a name that a search for a free one tries
// (a create in "_undecodable", a snapshot name looked at), so a test can
// count the tries; nullptr: no call.
using FormTriedHook = void (*)();
void set_form_tried_hook_for_testing(FormTriedHook hook) noexcept;
// One more form tried: tells the hook, if one is set.
void count_form_tried() noexcept;

struct CreatedFile {
  common::UniqueFd fd;
  std::string name;  // the name it was created under
};

// Creates the file under next(0), and while the name exists already under
// next(1), next(2), ... (each call may return a name of its own or nothing,
// which ends the search with the last error).
[[nodiscard]] common::IoResult<CreatedFile> create_first_free(
    int dirfd, std::span<const std::uint8_t> bytes,
    const std::function<std::optional<std::string>(std::uint32_t attempt)>& next);

// Where the search for a free " (n)" form of each name kept raw stopped.
// Files in "_undecodable" are only ever added while the export runs, so the
// counters below the remembered one stay taken: n items kept under one name
// (long names cut to one stem) cost O(n) creates in all, not O(n^2). A
// destination that folds case (vfat, exFAT, a network share) also holds the
// forms that other spellings of a name took, which the name's own counter
// does not know: once its own next form is taken, the search goes on past
// the last form a name with the same de-duplication key took, so n
// spellings of one name cost O(n) creates too. One entry per name and one
// per key that met a taken form, so no more of each than files kept; the
// names come from the vault, so they live in wiping storage.
class KeptRawNames {
 public:
  // The first counter not known to be taken for name (0: name itself).
  [[nodiscard]] std::uint32_t first_untried(std::string_view name) const {
    return by_name_.first_untried(name, 0);
  }
  // The counter to try for a name with that key once counter is taken: the
  // next one, or the one after the last form a name with the key took.
  [[nodiscard]] std::uint32_t after_taken(std::string_view key, std::uint32_t counter) const {
    return std::max(counter + 1, by_key_.first_untried(key, 0));
  }
  // Records that name took form next - 1, so its next search starts at next
  // (the forms below are taken, or were passed over for those its other
  // spellings took), and that a name with its key took that form.
  void remember(std::string_view name, std::string_view key, std::uint32_t next) {
    by_name_.remember(name, next);
    by_key_.remember(key, next);
  }

 private:
  StoppedSearches<common::WipingString> by_name_;
  StoppedSearches<common::WipingString> by_key_;
};

// Keeps an item's raw bytes in "_undecodable" under name, or the first free
// " (n)" form of it (two items can share a name: a snapshot named like a
// note file), searching from where kept says the last search for name
// stopped; past where its other spellings' searches stopped once the form it
// starts at is taken. Returns the name used.
[[nodiscard]] common::IoResult<std::string> keep_raw(StagingDir& staging, KeptRawNames& kept,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes);

// Writes the bytes of files the walk has just created (empty, under the name
// it chose), then sets their modification time and closes them. Threaded, it
// does so on a thread of its own, in the order given, while the walk names
// and creates the next files; otherwise at once, on the caller's thread. A
// failure is kept and returned by the next write() or by finish(), so the
// export stops on the first one either way. At most kMaxQueued files and
// kMaxQueuedBytes bytes (or one file of any size) wait at a time: each
// waiting file holds a descriptor, beside the staging tree's held directories.
class FileWriter {
 public:
  static constexpr std::size_t kMaxQueued = 32;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

  explicit FileWriter(bool threaded);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Writes what is queued, then stops; failures past finish() are dropped.
  ~FileWriter();

  // Queues bytes for fd; the first failure so far, if any (bytes then are
  // dropped, wiped).
  [[nodiscard]] common::IoResult<void> write(common::UniqueFd fd, common::SecureBuffer bytes,
                                             std::optional<notes::TimePoint> mtime);
  // Waits until every queued file is written and closed; the first failure.
  [[nodiscard]] common::IoResult<void> finish();

 private:
  struct Job {
    common::UniqueFd fd;
    common::SecureBuffer bytes;
    std::optional<notes::TimePoint> mtime;
  };
  static common::IoResult<void> complete(Job& job);
  [[nodiscard]] bool batch_waiting() const {
    return jobs_.size() >= kMaxQueued / 4 || queued_bytes_ >= kMaxQueuedBytes / 4;
  }
  void run();

  std::mutex mutex_;
  std::condition_variable queued_;   // the writer waits for files
  std::condition_variable drained_;  // the walk waits for room, or for the end
  std::deque<Job> jobs_;
  std::size_t queued_bytes_ = 0;
  bool flush_ = false;  // the walk waits for room: write what is queued now
  bool stop_ = false;
  std::optional<common::IoError> failure_;
  std::thread thread_;
};

}  // namespace kova::format
