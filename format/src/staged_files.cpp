#include "staged_files.hpp"

#include "kova/format/export_naming.hpp"
#include "kova/format/notes/export_mtime.hpp"

namespace kova::format {

namespace {

CreateStagedFileFn g_create = nullptr;
MakeStagedDirsFn g_make_dirs = nullptr;
FormTriedHook g_form_tried = nullptr;

common::IoResult<common::UniqueFd> create_staged_file(int dirfd, const std::string& name,
                                                      std::span<const std::uint8_t> bytes) {
  return g_create != nullptr ? g_create(dirfd, name, bytes) : write_new_file_at(dirfd, name, bytes);
}

}  // namespace

void set_create_staged_file_for_testing(CreateStagedFileFn fn) noexcept { g_create = fn; }

void set_make_staged_dirs_for_testing(MakeStagedDirsFn fn) noexcept { g_make_dirs = fn; }

void set_form_tried_hook_for_testing(FormTriedHook hook) noexcept { g_form_tried = hook; }

void count_form_tried() noexcept {
  if (g_form_tried != nullptr) g_form_tried();
}

common::IoResult<HeldDir> make_staged_dirs(StagingDir& staging, std::string_view relative) {
  return g_make_dirs != nullptr ? g_make_dirs(staging, relative) : staging.make_dirs(relative);
}

common::IoResult<CreatedFile> create_first_free(
    int dirfd, std::span<const std::uint8_t> bytes,
    const std::function<std::optional<std::string>(std::uint32_t attempt)>& next) {
  std::optional<std::string> name = next(0);
  for (std::uint32_t attempt = 1; name; ++attempt) {
    auto fd = create_staged_file(dirfd, *name, bytes);
    if (fd) return CreatedFile{std::move(*fd), std::move(*name)};
    if (!fd.error().is_already_exists()) return std::unexpected(fd.error());
    name = next(attempt);
    if (!name) return std::unexpected(fd.error());
  }
  return std::unexpected(common::IoError::already_exists("no free name left"));
}

common::IoResult<std::string> keep_raw(StagingDir& staging, KeptRawNames& kept,
                                       std::string_view name, std::span<const std::uint8_t> bytes) {
  const auto dir = staging.make_dirs("_undecodable");
  if (!dir) return std::unexpected(dir.error());
  std::uint32_t counter = kept.first_untried(name);
  // Made at the first taken form: most names meet none.
  std::optional<DedupKey> key;
  const auto name_key = [&]() -> const DedupKey& {
    if (!key) key = export_dedup_key(name);
    return *key;
  };
  const auto candidate = [&](std::uint32_t n) -> std::optional<std::string> {
    count_form_tried();
    if (n > 0) counter = kept.after_taken(name_key(), counter);
    return counter == 0 ? std::string(name) : suffixed_filename(name, counter);
  };
  auto created = create_first_free(dir->fd(), bytes, candidate);
  if (!created) return std::unexpected(created.error());
  if (counter > 0) kept.remember(name, name_key(), counter + 1);
  if (auto r = created->fd.close(); !r) return std::unexpected(r.error());
  return std::move(created->name);
}

FileWriter::FileWriter(bool threaded) {
  if (!threaded) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: every file is written at once.
  }
}

FileWriter::~FileWriter() { (void)finish(); }

common::IoResult<void> FileWriter::complete(Job& job) {
  if (auto r = common::write_all(job.fd.get(), job.bytes.span()); !r) return r;
  // After the bytes: writing them would move the time again.
  notes::apply_updated_mtime(job.fd.get(), job.mtime);
  return job.fd.close();
}

common::IoResult<void> FileWriter::write(common::UniqueFd fd, common::SecureBuffer bytes,
                                         std::optional<notes::TimePoint> mtime) {
  Job job{std::move(fd), std::move(bytes), mtime};
  if (!thread_.joinable()) {
    if (failure_) return std::unexpected(*failure_);
    if (auto r = complete(job); !r) failure_ = r.error();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::unique_lock lock(mutex_);
  const auto room = [&] {
    return failure_ || jobs_.empty() ||
           (jobs_.size() < kMaxQueued && queued_bytes_ + job.bytes.size() <= kMaxQueuedBytes);
  };
  if (!room()) {
    flush_ = true;
    queued_.notify_one();
    drained_.wait(lock, room);
  }
  if (failure_) return std::unexpected(*failure_);
  queued_bytes_ += job.bytes.size();
  jobs_.push_back(std::move(job));
  // The writer is woken once a batch is waiting, not for every file: each
  // wake is a thread switch.
  if (batch_waiting()) queued_.notify_one();
  return {};
}

common::IoResult<void> FileWriter::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    queued_.notify_one();
    thread_.join();
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void FileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || flush_ || batch_waiting(); });
    flush_ = false;
    if (jobs_.empty() && stop_) return;
    while (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_bytes_ -= job.bytes.size();
      const bool failed = failure_.has_value();
      lock.unlock();
      // After a failure the rest is only closed: the export stops anyway.
      std::optional<common::IoError> error;
      if (!failed) {
        if (auto r = complete(job); !r) error = r.error();
      }
      job = Job{};
      lock.lock();
      if (error && !failure_) failure_ = std::move(error);
      drained_.notify_one();
    }
  }
}

}  // namespace kova::format
