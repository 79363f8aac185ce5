#include "kova/format/publication.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <system_error>

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/protocol/attachment_blob.hpp"
#include "staged_files.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

std::optional<protocol::AttachmentId> parse_attachment_id(std::string_view text) {
  protocol::AttachmentId id{};
  if (!common::parse_hex(text, id, common::HexCase::Lower)) return std::nullopt;
  return id;
}

// Fills the empty file the walk claimed for one decrypted attachment (plain
// lies in blob) and wipes blob.
common::IoResult<void> write_and_wipe(int out_dir, const common::WipingString& name,
                                      std::span<const std::uint8_t> plain,
                                      common::SecureBuffer& blob) {
  auto written = [&]() -> common::IoResult<void> {
    int fd;
    do {
      fd = ::openat(out_dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(common::IoError::last());
    common::UniqueFd file(fd);
    if (auto r = common::write_all(file.get(), plain); !r) return r;
    return file.close();
  }();
  blob.resize(0);  // wipes the plaintext, keeps the pages
  return written;
}

// Why an attachment was not opened, and whether its raw blob is worth keeping.
struct Unopened {
  std::string reason;
  bool keep_raw = false;
};

// Reads item's blob into blob and opens it there: the plaintext, a view into blob.
std::expected<std::span<const std::uint8_t>, Unopened> open_attachment(
    const VaultSource& source, const protocol::UnlockedVault& vault,
    const PendingTreeAttachment& item, common::SecureBuffer& blob) {
  const auto id = parse_attachment_id(item.attachment_id);
  if (!id) return std::unexpected(Unopened{"not an attachment id"});
  if (auto r = source.read(VaultArea::Attachments, item.attachment_id, blob); !r) {
    if (r.error().is_not_found()) events::attachment_blob_gone();
    return std::unexpected(Unopened{item_error_text(r.error())});
  }
  auto plain = protocol::open_attachment_blob_in_place(blob, *id, item.content_type,
                                                       vault.items_key(), vault.items_key_id());
  if (!plain) {
    events::attachment_blob_undecryptable();
    blob.resize(0);  // whatever was opened of it
    return std::unexpected(Unopened{"does not decrypt", true});
  }
  return *plain;
}

// What became of the attachments: those written, and the failures listed.
class AttachmentWriter {
 public:
  AttachmentWriter(StagedExport& staged, const VaultSource& source) : staged_(staged), source_(source) {}

  // One attachment that will not be in the export: its claimed (empty) file
  // goes, so its embeds point at a name that is not there; the blob's raw
  // bytes are kept where they can be read.
  std::expected<void, VaultExportError> fail(int out_dir, const PendingTreeAttachment* item,
                                             const std::string& id, std::string_view reason,
                                             bool keep) {
    if (item != nullptr) ::unlinkat(out_dir, item->final_name.c_str(), 0);
    const std::string path = item_path(VaultArea::Attachments, id);
    std::string kept;
    if (keep) {
      std::vector<std::uint8_t> raw;
      if (source_.read(VaultArea::Attachments, id, raw)) {
        auto name = keep_raw(staged_.staging_dir, kept_raw_, id, raw);
        if (!name) return std::unexpected(write_failure(staged_.dest, name.error()));
        kept = std::move(*name);
      }
    }
    if (keep) {
      staged_.failures.add_unexported(path, reason, kept);
    } else {
      staged_.failures.add_unread(path, reason);
    }
    return {};
  }

  // Embedded ids absent from the catalog: only their raw blobs can be kept.
  std::expected<void, VaultExportError> list_uncatalogued() {
    for (const auto& id : staged_.uncatalogued_attachments) {
      if (auto r = fail(-1, nullptr, id, "not in the attachments catalog", true); !r) return r;
    }
    return {};
  }

 private:
  StagedExport& staged_;
  const VaultSource& source_;
  KeptRawNames kept_raw_;
};

std::expected<std::uint32_t, VaultExportError> write_attachments(
    StagedExport& staged, const VaultSource& source, const protocol::UnlockedVault& vault,
    ExportHooks& hooks) {
  AttachmentWriter writer(staged, source);
  if (auto r = writer.list_uncatalogued(); !r) return std::unexpected(r.error());
  const auto& pending = staged.pending_attachments;
  if (pending.empty()) return 0;
  // Held to the end: keeping a failed one's raw bytes makes directories too.
  const auto made = staged.staging_dir.make_dirs("attachments");
  if (!made) return std::unexpected(write_failure(staged.dest, made.error()));
  const int out_dir = made->fd();
  const auto total = static_cast<std::uint32_t>(pending.size());
  // Two wiping buffers, reused for every blob so their pages are faulted in
  // once: while one attachment is written out on a second thread, the next is
  // read and opened in place in the other. Each plaintext is wiped as soon as
  // its file is written. Declared before the write in flight, which a return
  // therefore waits for before the buffers go.
  common::SecureBuffer buffers[2];
  std::future<common::IoResult<void>> in_flight;
  std::uint32_t done = 0;
  std::uint32_t written = 0;
  const auto finish_in_flight = [&]() -> std::expected<void, VaultExportError> {
    if (!in_flight.valid()) return {};
    if (auto r = in_flight.get(); !r) return std::unexpected(write_failure(staged.dest, r.error()));
    ++written;
    hooks.tick(++done, total, "attachments");
    return {};
  };
  // One attachment that fails is listed, and the others go on.
  const auto failed = [&](const PendingTreeAttachment& item, std::string_view reason,
                          bool keep) -> std::expected<void, VaultExportError> {
    if (auto r = finish_in_flight(); !r) return r;
    if (auto r = writer.fail(out_dir, &item, item.attachment_id, reason, keep); !r) return r;
    hooks.tick(++done, total, "attachments");
    return {};
  };
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = hooks.check_cancel()) {
      if (auto r = finish_in_flight(); !r) return std::unexpected(r.error());
      return std::unexpected(*cancel);
    }
    const PendingTreeAttachment& item = pending[i];
    common::SecureBuffer& blob = buffers[i % 2];
    const auto plain = open_attachment(source, vault, item, blob);
    if (!plain) {
      const Unopened& why = plain.error();
      if (auto r = failed(item, why.reason, why.keep_raw); !r) return std::unexpected(r.error());
      continue;
    }
    // Files are written in list order: the previous write ends before this one starts.
    if (auto r = finish_in_flight(); !r) return std::unexpected(r.error());
    try {
      in_flight = std::async(std::launch::async, write_and_wipe, out_dir,
                             std::cref(item.final_name), *plain, std::ref(blob));
    } catch (const std::system_error&) {
      // No thread to be had: write this one here.
      if (auto r = write_and_wipe(out_dir, item.final_name, *plain, blob); !r)
        return std::unexpected(write_failure(staged.dest, r.error()));
      ++written;
      hooks.tick(++done, total, "attachments");
    }
  }
  if (auto r = finish_in_flight(); !r) return std::unexpected(r.error());
  // Not one came out: no empty folder either (one that notes share stays).
  if (written == 0) ::unlinkat(staged.staging_dir.fd(), "attachments", AT_REMOVEDIR);
  return written;
}

}  // namespace

std::expected<ExportSummary, VaultExportError> finalize_export(
    StagedExport staged, const VaultSource& source, const protocol::UnlockedVault& vault,
    ExportHooks& hooks) {
  std::uint32_t attachments = 0;
  auto published = [&]() -> std::expected<void, VaultExportError> {
    auto written = write_attachments(staged, source, vault, hooks);
    if (!written) return std::unexpected(written.error());
    attachments = *written;
    if (auto cancel = hooks.check_cancel()) return std::unexpected(*cancel);
    // Last, so that it lists the attachments too.
    if (!staged.failures.empty()) {
      if (auto r = write_failure_ledger(staged.staging_dir, staged.failures); !r)
        return std::unexpected(write_failure(staged.dest, r.error()));
    }
    hooks.step("making the export durable");
    if (auto r = staged.staging_dir.publish(); !r)
      return std::unexpected(VaultExportError::from(
          r.error(), "publishing " + staging_label(staged.dest) + " as " + staged.dest.native()));
    return {};
  }();
  // Unless it was published, the staged tree goes with staged.
  if (!published) return std::unexpected(published.error());
  staged.counters.failed = static_cast<std::uint32_t>(staged.failures.size());
  staged.counters.unread = static_cast<std::uint32_t>(staged.failures.unread_count());
  return ExportSummary{staged.counters, attachments};
}

}  // namespace kova::format
