#include "kova/format/publication.hpp"

#include <functional>
#include <future>
#include <system_error>

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "path_parts.hpp"
#include "kova/protocol/attachment_blob.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

std::optional<protocol::AttachmentId> parse_attachment_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  protocol::AttachmentId id{};
  for (std::size_t i = 0; i < 64; ++i) {
    const auto v = common::lower_hex_value(text[i]);
    if (!v) return std::nullopt;
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (i % 2 == 0 ? *v << 4 : *v));
  }
  return id;
}

// Writes one decrypted attachment (plain lies in blob) and wipes blob.
common::IoResult<void> write_and_wipe(int out_dir, const std::string& name,
                                      std::span<const std::uint8_t> plain,
                                      common::SecureBuffer& blob) {
  auto file = write_new_file_at(out_dir, name, plain);
  common::IoResult<void> closed = file ? file->close() : std::unexpected(file.error());
  blob.resize(0);  // wipes the plaintext, keeps the pages
  return closed;
}

std::expected<void, VaultExportError> write_attachments(StagedExport& staged,
                                                        const VaultSource& source,
                                                        const protocol::UnlockedVault& vault,
                                                        ExportHooks& hooks) {
  const auto& pending = staged.pending_attachments;
  if (pending.empty()) return {};
  const auto made = staged.staging_dir.make_dirs("attachments");
  if (!made) return std::unexpected(write_failure(staged.dest, made.error()));
  const int out_dir = *made;
  const auto total = static_cast<std::uint32_t>(pending.size());
  // Two wiping buffers, reused for every blob so their pages are faulted in
  // once: while one attachment is written out on a second thread, the next is
  // read and opened in place in the other. Each plaintext is wiped as soon as
  // its file is written. Declared before the write in flight, which a return
  // therefore waits for before the buffers go.
  common::SecureBuffer buffers[2];
  std::future<common::IoResult<void>> in_flight;
  std::uint32_t written = 0;
  const auto finish_in_flight = [&]() -> std::expected<void, VaultExportError> {
    if (!in_flight.valid()) return {};
    if (auto r = in_flight.get(); !r) return std::unexpected(write_failure(staged.dest, r.error()));
    hooks.tick(++written, total, "attachments");
    return {};
  };
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = hooks.check_cancel()) {
      if (auto r = finish_in_flight(); !r) return r;
      return std::unexpected(*cancel);
    }
    const PendingTreeAttachment& item = pending[i];
    const auto id = parse_attachment_id(item.attachment_id);
    if (!id) return std::unexpected(VaultExportError::of(ExportErrorKind::AttachmentMissing));
    common::SecureBuffer& blob = buffers[i % 2];
    if (auto r = source.read(VaultArea::Attachments, item.attachment_id, blob); !r) {
      // Checked when the note was staged: refused now, it was swapped since.
      if (r.error().refusal)
        return std::unexpected(VaultExportError::of(ExportErrorKind::AttachmentCorrupt));
      if (!r.error().is_not_found())
        return std::unexpected(read_failure(VaultArea::Attachments, r.error().io));
      events::attachment_blob_gone();
      return std::unexpected(VaultExportError::of(ExportErrorKind::AttachmentMissing));
    }
    const auto plain = protocol::open_attachment_blob_in_place(blob, *id, item.content_type,
                                                               vault.items_key(),
                                                               vault.items_key_id());
    if (!plain) {
      events::attachment_blob_undecryptable();
      return std::unexpected(VaultExportError::of(ExportErrorKind::AttachmentCorrupt));
    }
    // Files are created in list order: the previous write ends before this one starts.
    if (auto r = finish_in_flight(); !r) return r;
    try {
      in_flight = std::async(std::launch::async, write_and_wipe, out_dir,
                             std::cref(item.final_name), *plain, std::ref(blob));
    } catch (const std::system_error&) {
      // No thread to be had: write this one here.
      if (auto r = write_and_wipe(out_dir, item.final_name, *plain, blob); !r)
        return std::unexpected(write_failure(staged.dest, r.error()));
      hooks.tick(++written, total, "attachments");
    }
  }
  return finish_in_flight();
}

}  // namespace

std::expected<ExportSummary, VaultExportError> finalize_export(
    StagedExport staged, const VaultSource& source, const protocol::UnlockedVault& vault,
    ExportHooks& hooks) {
  auto published = [&]() -> std::expected<void, VaultExportError> {
    if (auto r = write_attachments(staged, source, vault, hooks); !r) return r;
    if (auto cancel = hooks.check_cancel()) return std::unexpected(*cancel);
    // The walk placed the staging directory beside the destination.
    const auto dest_name = lexical_file_name(staged.dest);
    if (!dest_name) return std::unexpected(VaultExportError::of(ExportErrorKind::InvalidDestination));
    hooks.step("making the export durable");
    if (auto r = staged.staging_dir.publish(std::string(*dest_name)); !r)
      return std::unexpected(VaultExportError::from(
          r.error(), "publishing " + staging_label(staged.dest) + " as " + staged.dest.native()));
    return {};
  }();
  // Unless it was published, the staged tree goes with staged.
  if (!published) return std::unexpected(published.error());
  return ExportSummary{staged.counters,
                       static_cast<std::uint32_t>(staged.pending_attachments.size())};
}

}  // namespace kova::format
