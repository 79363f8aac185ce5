// Attachment file names and the texts of the preferences (folder names, saved
// views, colour groups, paired extensions) are plaintext: every heap block
// that held one, whichever copy the decoder made on the way, must be wiped
// before it goes back to the allocator.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/prefs.hpp"
#include "kova/testing/freed_blocks.hpp"

namespace kova::protocol {
namespace {

// How many freed blocks still held the marker in the last decode_and_drop.
std::size_t g_blocks_with_marker = 0;

// Decodes a document that carries the marker and drops the result, watching
// every block freed meanwhile; returns whether it decoded.
template <class Decode>
bool decode_and_drop(std::string_view marker, std::string_view document, Decode decode) {
  kova::testing::freed_blocks::start_scan(marker);
  const bool decoded = decode(common::as_bytes(document)).has_value();
  g_blocks_with_marker = kova::testing::freed_blocks::stop_scan();
  return decoded;
}

// The marker in place of every "#" of a document. The long marker lives on
// the heap; the short one inside the string object (a node, a list's block).
// The filled document is wiped too when freed: a later decode may be handed
// its block back and free it with the marker still in bytes it never wrote.
common::WipingString fill(std::string_view document, std::string_view marker) {
  common::WipingString text(document);
  for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at + marker.size()))
    text.replace(at, 1, marker);
  return text;
}

constexpr std::string_view kMarkers[] = {"PRIVATE-FILE-NAME-4e1b7c", "Qz7xKv"};

TEST(FreedNames, CatalogTextIsWipedBeforeItsBlocksAreFreed) {
  const std::string_view documents[] = {
      R"({"a1":{"filename":"#","content_type":"t","size":1,"created_at":1}})",
      R"({"a1":{"filename":"f","content_type":"#","size":1,"created_at":1}})",
      // A repeated field replaces the earlier copy.
      R"({"a1":{"filename":"#","content_type":"t","size":1,"created_at":1,"filename":"n"}})",
  };
  for (const std::string_view marker : kMarkers) {
    for (const std::string_view document : documents) {
      const common::WipingString text = fill(document, marker);
      EXPECT_TRUE(decode_and_drop(marker, text, attachments_catalog::canonical_json_decode))
          << std::string_view(text);
      EXPECT_EQ(g_blocks_with_marker, 0u) << std::string_view(text);
    }
  }
}

TEST(FreedNames, PreferenceNamesAreWipedBeforeTheirBlocksAreFreed) {
  const std::string_view documents[] = {
      R"({"deliberate_folders":["#","x"],"screen_capture_protection":false})",
      R"({"daily_folder":"#","screen_capture_protection":false})",
      // Map keys pass through the JSON reader's key buffer and its members.
      R"({"folder_icons":{"#":"star"},"screen_capture_protection":false})",
      R"({"item_order":{"#":["a"],"f":["#"]},"screen_capture_protection":false})",
      R"({"screen_capture_protection":false,"view_order":["#"],"startup_open_note":"#"})",
  };
  for (const std::string_view marker : kMarkers) {
    for (const std::string_view document : documents) {
      const common::WipingString text = fill(document, marker);
      EXPECT_TRUE(decode_and_drop(marker, text, prefs::canonical_json_decode))
          << std::string_view(text);
      EXPECT_EQ(g_blocks_with_marker, 0u) << std::string_view(text);
    }
  }
}

// The record lists of the preferences: view names and queries, tags, folder
// paths, colour group and extension texts.
TEST(FreedNames, PreferenceRecordTextIsWipedBeforeItsBlocksAreFreed) {
  const std::string_view documents[] = {
      R"({"saved_views":[{"id":"v","name":"#","view_type":"list",)"
      R"("filters":{"kind":"search","query":"#"}}],"screen_capture_protection":false})",
      R"({"saved_views":[{"id":"#","name":"n","view_type":"cards","columns":["#","c"],)"
      R"("sort":{"key":"#","direction":"asc"},"filters":{"kind":"and","children":[)"
      R"({"kind":"not","child":{"kind":"hasTag","tag":"#"}},{"kind":"inFolder","path":"#"},)"
      R"({"kind":"property","key":"#","op":"==","value":"#"}]},)"
      R"("group_by":"#","image":"#","image_aspect_ratio":"#"}],)"
      R"("screen_capture_protection":false})",
      R"({"color_groups":[{"id":"#","name":"#","color":"#","enabled":true,)"
      R"("filter":{"kind":"hasTag","tag":"#"}}],"screen_capture_protection":false})",
      R"({"paired_extensions":[{"extension_id":"#","token_value":"#","revoked":false}],)"
      R"("screen_capture_protection":false})",
  };
  for (const std::string_view marker : kMarkers) {
    for (const std::string_view document : documents) {
      const common::WipingString text = fill(document, marker);
      EXPECT_TRUE(decode_and_drop(marker, text, prefs::canonical_json_decode))
          << std::string_view(text);
      EXPECT_EQ(g_blocks_with_marker, 0u) << std::string_view(text);
    }
  }
}

}  // namespace
}  // namespace kova::protocol
