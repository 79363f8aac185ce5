#pragma once
// Finding attachment embeds ("![[att:<64 hex>|...]]") in a note's text and
// rewriting them to the names the attachments get in the exported tree.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kova/common/secure_buffer.hpp"

namespace kova::format {

// One embed, as slices of the scanned text.
struct EmbedSpan {
  std::string_view id;    // 64 lower-case hexadecimal characters
  std::string_view tail;  // between the "|" after the id and "]]"; empty without one
  std::size_t start;      // offset of the "!"
  std::size_t end;        // offset just past the closing "]]"
};

// Every embed in text, in order, never overlapping. Malformed candidates are
// not embeds; scanning resumes one byte after their "!". Never fails.
[[nodiscard]] std::vector<EmbedSpan> extract_att_embed_spans(std::string_view text);

// Attachment id text -> its final file name in the exported "attachments" folder.
// The names come from the catalog's file names: wiping storage, the map's
// nodes included (a short name lives inside its node). Keyed per run: the ids
// are the vault's to choose.
using AssignedAttachments =
    std::unordered_map<std::string, common::WipingString, common::TextHash, common::TextEq,
                       common::WipingAllocator<std::pair<const std::string, common::WipingString>>>;

// text with each span whose id has a final name replaced by "![[name|params]]"
// (label dropped, size first, simple key=value options and alt text kept);
// spans without a name are copied unchanged. Never fails.
[[nodiscard]] common::SecureBuffer rewrite_embeds_to_final_names(
    std::string_view text, std::span<const EmbedSpan> spans, const AssignedAttachments& assigned);

}  // namespace kova::format
