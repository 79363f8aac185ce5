// Attachment file names and the texts of the preferences (folder names, saved
// views, colour groups, paired extensions) are plaintext: every heap block
// that held one, whichever copy the decoder made on the way, must be wiped
// before it goes back to the allocator.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/prefs.hpp"

namespace {

// The text being looked for while watching, and how many freed blocks still
// held it.
std::string_view g_marker;
bool g_watching = false;
std::size_t g_blocks_with_marker = 0;

void inspect(void* p) noexcept {
  if (!g_watching || p == nullptr) return;
  // Without its first byte, which a moved-from short string zeroes.
  if (memmem(p, malloc_usable_size(p), g_marker.data() + 1, g_marker.size() - 1) != nullptr)
    ++g_blocks_with_marker;
}

}  // namespace

// Replaced for this test program only, so that a freed block can be looked at
// while it is still ours.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
// Every other form too, so that no block is allocated by one allocator and
// freed by another (the sanitizers' own forms would pair with free()).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace kova::protocol {
namespace {

// Decodes a document that carries the marker and drops the result, watching
// every block freed meanwhile; returns whether it decoded.
template <class Decode>
bool decode_and_drop(std::string_view marker, std::string_view document, Decode decode) {
  g_marker = marker;
  g_blocks_with_marker = 0;
  g_watching = true;
  const bool decoded = decode(common::as_bytes(document)).has_value();
  g_watching = false;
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
