/*
 * Checks an export destination and stages the export in a directory beside it. stage_export_tree
 * confirms the source holds the meta file, opens the destination's parent unless the caller
 * supplied one, and refuses a destination that exists or lies inside a forbidden root. It then
 * creates a uniquely named staging sibling and walks the vault into it. The walk records refused,
 * skipped and damaged items, exports snapshots when history is asked for, loads the remembered
 * preference folders, then exports notes and creates those folders. What the walk built, with its
 * counters and failures, comes back as a StagedExport.
 */
#include "kova/format/export_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/text.hpp"
#include "kova/format/export_naming.hpp"
#include "kova/protocol/prefs.hpp"
#include "kova/protocol/primitives.hpp"
#include "path_parts.hpp"
#include "utf8_scan.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// The same by resolved paths, where the walk could not finish.
bool path_is_within_root(const std::filesystem::path& dest, const std::filesystem::path& root) {
  // Only the parent is resolved, since the destination itself was just found absent; if either
  // path fails to resolve, the destination is not counted as inside the root.
  const auto parent = lexical_parent(dest);
  if (!parent) return false;
  const auto canonical_parent = common::canonical_path(*parent);
  const auto canonical_root = common::canonical_path(root);
  return canonical_parent && canonical_root &&
         common::path_is_within(*canonical_parent, *canonical_root);
}

// The folders the preferences remember. A missing file leaves none, and so
// does one that does not open (as one sealed under another key does), is of
// a version not known here, or opens to a document not understood here, all
// silently. One that cannot be read or is plainly cut or foreign (its
// envelope is broken before anything is opened) is listed too, since the
// folders it held are then missing.
WalkResult<protocol::PrefsView::Strings> load_deliberate_folders(WalkState& state) {
  const std::string_view path = item_path(VaultFile::Prefs);
  std::vector<std::uint8_t> bytes;
  if (auto r = state.params.source->read(VaultFile::Prefs, bytes); !r) {
    // A missing preferences file is normal and leaves no folders; any other read failure is
    // recorded as unreadable, but the walk goes on.
    if (!r.error().is_not_found()) record_unreadable(state, path, r.error());
    return {};
  }
  const common::Key32 key = state.vault.subkey(protocol::SubkeyLabel::PrefsKey);
  auto prefs = protocol::prefs::decode_prefs_blob(key.span(), state.vault.account_hash(), bytes);
  if (prefs) return std::move(prefs->deliberate_folders);
  using protocol::EnvelopeError;
  // Only these four envelope errors get the file listed as unexported; every other error falls to
  // the default and leaves no folders without a record.
  switch (prefs.error()) {
    case EnvelopeError::TooShort:
    case EnvelopeError::WrongMagic:
    case EnvelopeError::TooLarge:
    case EnvelopeError::Truncated:
      // Failing to record the file is the only error that ends the walk from here.
      if (auto r = record_unexported(state, path, "does not open", bytes); !r)
        return std::unexpected(r.error());
      return {};
    default: return {};
  }
}

WalkResult<StagedExport> walk_into_staging(const StageParams& params,
                                           const protocol::UnlockedVault& vault,
                                           StagingDir staging, ExportHooks& hooks) {
  WalkState state{params, vault, staging, hooks};

  // Files that are not notes are counted into not_notes while listing; a listing failure ends the
  // walk before anything else is recorded.
  auto notes = list_note_files(*params.source, state.counters.not_notes);
  if (!notes) return std::unexpected(notes.error());
  // A refused area is recorded as unreadable and the walk goes on; the snapshot area is checked
  // only when history is exported.
  for (const auto area : {VaultArea::Notes, VaultArea::Snapshots}) {
    if (area == VaultArea::Snapshots && !params.include_history) continue;
    if (const auto why = params.source->area_refusal(area))
      record_unreadable(state, item_path(area), *why);
  }
  // Items the source skipped and members it reports as mismatched are recorded among the failures
  // instead of stopping the export.
  for (const auto& skipped : params.source->skipped_items())
    record_unreadable(state, skipped.path, skipped.why);
  for (const auto& path : params.source->mismatched_members())
    state.failures.add_damaged_member(path);
  if (params.include_history) {
    if (auto r = export_snapshots(state); !r) return std::unexpected(r.error());
  }

  // A failure here can only come from recording a preferences file that does not open.
  auto deliberate = load_deliberate_folders(state);
  if (!deliberate) return std::unexpected(deliberate.error());
  state.deliberate_folders = std::move(*deliberate);
  limit_folders_to_staging(state);

  if (auto r = export_notes(state, *notes); !r) return std::unexpected(r.error());
  if (auto r = create_preference_folders(state); !r) return std::unexpected(r.error());

  // Taken last, after notes and preference folders have been created.
  state.counters.folders = static_cast<std::uint32_t>(state.folders.size());
  return StagedExport{std::move(staging), params.dest, std::move(state.pending),
                      std::move(state.uncatalogued), state.counters, std::move(state.failures)};
}

}  // namespace

// A final name that is not valid UTF-8 yields no sibling, which stage_export_tree reports as a
// destination with no final name. For /tmp/out in process 4242 the result is
// /tmp/out.staging-4242- followed by eight hex digits.
std::optional<std::filesystem::path> staging_sibling(const std::filesystem::path& dest) {
  const auto name = lexical_file_name(dest);
  if (!name || !common::is_valid_utf8(*name)) return std::nullopt;
  const auto parent = lexical_parent(dest);
  if (!parent) return std::nullopt;
  // The random part keeps a reused process id (a container's process 1 every
  // time) off a directory an earlier, killed run left behind.
  std::array<std::uint8_t, 4> random{};
  protocol::random_bytes(random);
  return *parent /
         staging_name(*name, std::to_string(::getpid()) + "-" + common::lower_hex(random));
}

std::string staging_name(std::string_view dest_name, std::string_view tail) {
  constexpr std::string_view kMark = ".staging-";
  // Capping the suffix at the limit keeps the subtraction below from wrapping. With process 4242
  // the tail is 13 bytes and the suffix 22, so a name exactly at the limit is cut back to the
  // limit minus 22 bytes, at a character boundary.
  const std::size_t suffix = std::min(kMark.size() + tail.size(), kMaxFileNameBytes);
  std::size_t keep = dest_name.size();
  if (keep <= kMaxFileNameBytes && keep + suffix > kMaxFileNameBytes)
    keep = detail::char_boundary_at_or_before(dest_name, kMaxFileNameBytes - suffix);
  std::string name(dest_name.substr(0, keep));
  name.append(kMark).append(tail);
  return name;
}

std::expected<DestinationParent, VaultExportError> open_destination_parent(
    const std::filesystem::path& dest) {
  const auto parent = lexical_parent(dest);
  if (!parent || parent->empty()) {
    events::dest_parent_missing();
    return std::unexpected(VaultExportError::because(
        ExportErrorKind::InvalidDestination,
        common::Cause::finding(dest.native(), "it has no parent directory")));
  }
  auto fd = common::open_dir(*parent, common::platform::anchor_dir_access());
  if (!fd) {
    events::dest_parent_missing();
    return std::unexpected(VaultExportError::because(ExportErrorKind::InvalidDestination,
                                                     fd.error(), "looking up " + parent->native()));
  }
  // Keeps the last component: /a/b// loses its trailing slashes to /a/b and keeps b, while a name
  // with no slash is kept whole, as npos plus one wraps to 0.
  std::string name = dest.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name.erase(0, name.rfind('/') + 1);
  return DestinationParent(std::move(*fd), dest, std::move(name));
}

std::expected<void, VaultExportError> validate_destination(
    const DestinationParent& parent, const std::vector<ForbiddenRoot>& forbidden_roots) {
  // Anything at all, even a dangling link, counts as taken; a failed look-up counts as free.
  struct stat st {};
  if (::fstatat(parent.fd(), parent.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    events::dest_already_exists();
    // When an earlier removal of the destination failed, that failure becomes the cause instead of
    // a bare finding.
    const auto& removal = parent.removal_error();
    return std::unexpected(VaultExportError::because(
        ExportErrorKind::DestinationAlreadyExists,
        removal ? common::Cause::io("removing " + parent.dest().native(), *removal)
                : common::Cause::finding(parent.dest().native(), "it is not an empty directory")));
  }
  for (const auto& root : forbidden_roots) {
    // Identities of the open parent are compared first; only when that gives no answer are the
    // resolved paths compared.
    const auto within = common::directory_is_within(parent.fd(), root.identities());
    if (within ? *within : path_is_within_root(parent.dest(), root.path)) {
      events::dest_inside_forbidden_root();
      return std::unexpected(VaultExportError::of(ExportErrorKind::DestinationNotAllowed));
    }
  }
  return {};
}

std::expected<StagedExport, VaultExportError> stage_export_tree(
    StageParams params, const protocol::UnlockedVault& vault, ExportHooks& hooks) {
  // A source without the meta file is reported as no vault at all.
  if (params.source == nullptr || !params.source->check(VaultFile::Meta))
    return std::unexpected(VaultExportError::of(ExportErrorKind::VaultNotFound));
  if (!params.parent) {
    auto opened = open_destination_parent(params.dest);
    if (!opened) return std::unexpected(opened.error());
    params.parent.emplace(std::move(*opened));
  }
  if (auto r = validate_destination(*params.parent, params.forbidden_roots); !r)
    return std::unexpected(r.error());
  const auto staging_dir = staging_sibling(params.dest);
  if (!staging_dir) {
    events::dest_no_final_component();
    return std::unexpected(VaultExportError::because(
        ExportErrorKind::InvalidDestination,
        common::Cause::finding(params.dest.native(), "it has no final name")));
  }
  // On a failure of the walk the staging directory is removed as it goes out of scope.
  auto staging = StagingDir::create(*params.parent, staging_dir->filename().native());
  if (!staging) {
    return std::unexpected(
        VaultExportError::from(staging.error(), "creating " + staging_label(params.dest)));
  }
  // On success the staging directory moves into the returned StagedExport, so it is kept past this
  // call.
  return walk_into_staging(params, vault, std::move(*staging), hooks);
}

}  // namespace kova::format
