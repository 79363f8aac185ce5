// Names and ids from a vault that all share one std::hash value must not
// share a slot of the tables the export keys by them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/format/embed_span.hpp"
#include "kova/format/export_naming.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "kova/testing/std_hash_collisions.hpp"

namespace kova::format {
namespace {

constexpr std::size_t kTexts = 512;

template <class Table>
std::size_t largest_bucket(const Table& table) {
  std::size_t largest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b)
    largest = std::max(largest, table.bucket_size(b));
  return largest;
}

// The premise: distinct titles, folder names and catalog ids with one
// std::hash value, which the export keeps as they are.
TEST(HashFlooding, TextsShareOneStdHashAndSurviveNaming) {
  const auto texts = testing::std_hash_collisions(kTexts);
  ASSERT_EQ(texts.size(), kTexts);
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), kTexts);
  const std::size_t shared = std::hash<std::string_view>{}(texts.front());
  for (const std::string& text : texts) {
    EXPECT_EQ(std::hash<std::string_view>{}(text), shared);
    EXPECT_EQ(std::hash<std::string>{}(text), shared);
    const std::string safe = sanitize_export_component(text, "_");
    EXPECT_EQ(safe, text);
    EXPECT_EQ(std::string_view(export_dedup_key(safe)), text);
  }
}

TEST(HashFlooding, TextHashSpreadsThem) {
  const auto texts = testing::std_hash_collisions(kTexts);
  std::set<std::size_t> values;
  for (const std::string& text : texts) values.insert(common::TextHash{}(text));
  EXPECT_GE(values.size(), kTexts - 1);

  std::unordered_set<std::string, common::TextHash, common::TextEq> names(texts.begin(),
                                                                          texts.end());
  // About one per bucket; 16 in one happens by chance about once in 10^11 runs.
  EXPECT_LE(largest_bucket(names), 16u);
}

// The tables the export keys by ids from the vault hash them that way.
static_assert(std::is_same_v<AssignedAttachments::hasher, common::TextHash>);
static_assert(std::is_same_v<protocol::AttachmentsCatalog::hasher, common::TextHash>);

TEST(HashFlooding, CatalogIdsSpread) {
  protocol::AttachmentsCatalog catalog;
  for (const std::string& id : testing::std_hash_collisions(kTexts)) catalog.try_emplace(id);
  ASSERT_EQ(catalog.size(), kTexts);
  EXPECT_LE(largest_bucket(catalog), 16u);
}

}  // namespace
}  // namespace kova::format
