// Hand-built documents: the structural rules of the format and the failures
// each broken rule gives.

#include <gtest/gtest.h>

#include <string>

#include "doc_builder.hpp"
#include "kova/automerge/document.hpp"

namespace kova::automerge {
namespace {

using testing::Bytes;
using testing::Columns;

std::expected<std::string, LoadErrorKind> text_of(const Bytes& bytes) {
  auto doc = Document::load(bytes);
  if (!doc) return std::unexpected(doc.error().kind);
  auto value = doc->get_root("text");
  if (!value || !std::holds_alternative<ObjectRef>(*value)) return std::string("<no text>");
  return std::string(doc->text(std::get<ObjectRef>(*value)).value().view());
}

TEST(Document, ReadsHandBuiltDocument) {
  EXPECT_EQ(text_of(testing::document(testing::hi_ops())), "hi");
  EXPECT_EQ(text_of(testing::change({}, testing::hi_change_ops())), "hi");
  // A compressed change carries the checksum of the change it inflates to.
  EXPECT_EQ(text_of(testing::compress_change(testing::change({}, testing::hi_change_ops()))), "hi");
  // The same change twice, plain and compressed, applies once.
  testing::Bytes twice = testing::change({}, testing::hi_change_ops());
  testing::append(twice, testing::compress_change(twice));
  EXPECT_EQ(text_of(twice), "hi");
  // Empty input is an empty document.
  EXPECT_EQ(text_of({}), "<no text>");
}

TEST(Document, IgnoresUnknownColumnsAndInflatesDeflatedOnes) {
  Columns unknown = testing::hi_ops();
  unknown.push_back({0x95, {0x01, 0x02, 0x03}});  // a column id this reader does not know
  EXPECT_EQ(text_of(testing::document(unknown)), "hi");

  Columns deflated = testing::hi_ops();
  for (auto& [spec, data] : deflated)
    if (spec == 0x57 || spec == 0x15) {
      spec |= 0x08;
      data = testing::deflate_raw(data);
    }
  EXPECT_EQ(text_of(testing::document(deflated)), "hi");
}

TEST(Document, SuccessorsHideElements) {
  Columns ops = testing::hi_ops();
  // 'h' was deleted by op 4@a, which a document does not store.
  testing::column_of(ops, 0x80) = {0x7f, 0x00, 0x01, 0x01, 0x7f, 0x00};
  testing::column_of(ops, 0x81) = {0x01, 0x00};
  testing::column_of(ops, 0x83) = {0x01, 0x04};
  EXPECT_EQ(text_of(testing::document(ops)), "i");
}

TEST(Document, ReportsEachBrokenRule) {
  struct Case {
    const char* name;
    Bytes bytes;
    LoadErrorKind want;
  };
  std::vector<Case> cases;
  const Bytes good = testing::document(testing::hi_ops());
  {
    Bytes b = good;
    b[0] = 0x86;
    cases.push_back({"bad magic", b, LoadErrorKind::BadMagic});
  }
  {
    Bytes b = good;
    b[5] ^= 0x01;
    cases.push_back({"bad checksum", b, LoadErrorKind::BadChecksum});
  }
  {
    Bytes b = good;
    b.pop_back();
    cases.push_back({"truncated", b, LoadErrorKind::Truncated});
  }
  {
    Bytes b = good;
    b.insert(b.end(), {0x85, 0x6f});
    cases.push_back({"trailing partial chunk", b, LoadErrorKind::Truncated});
  }
  cases.push_back({"unknown chunk type", testing::chunk(7, {0x00}), LoadErrorKind::BadChunkType});
  {
    Columns ops = testing::hi_ops();
    std::swap(ops[0], ops[1]);
    cases.push_back({"columns out of order", testing::document(ops), LoadErrorKind::BadColumn});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x42) = {0x7f, 0x04, 0x02, 0x09};
    cases.push_back({"unknown action", testing::document(ops), LoadErrorKind::UnknownAction});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x02) = {0x00, 0x01, 0x02, 0x07};
    cases.push_back({"object that does not exist", testing::document(ops),
                     LoadErrorKind::DanglingReference});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x13) = {0x00, 0x01, 0x7e, 0x00, 0x09};
    cases.push_back({"element that does not exist", testing::document(ops),
                     LoadErrorKind::DanglingReference});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x01) = {0x00, 0x01, 0x02, 0x05};
    cases.push_back({"actor beyond the table", testing::document(ops),
                     LoadErrorKind::DanglingReference});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x57) = {'h', 0xff};
    cases.push_back({"string value not UTF-8", testing::document(ops), LoadErrorKind::BadValue});
  }
  {
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x57) = {'h'};
    cases.push_back({"raw values shorter than their metadata", testing::document(ops),
                     LoadErrorKind::BadColumn});
  }
  {
    Columns ops = testing::hi_ops();
    ops[4].first |= 0x08;  // claims deflate, holds plain bytes
    cases.push_back({"column that does not inflate", testing::document(ops),
                     LoadErrorKind::Inflate});
  }
  {
    // A run of 2^40 actions in a few bytes: refused, not materialized.
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x42) = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x01};
    cases.push_back({"run-length bomb", testing::document(ops), LoadErrorKind::LimitExceeded});
  }
  {
    const Bytes dep(32, 0x11);
    cases.push_back({"change whose dependency is missing",
                     testing::change({dep}, testing::hi_change_ops()),
                     LoadErrorKind::MissingDependency});
  }
  cases.push_back({"compressed change checksummed over its compressed bytes",
                   testing::compress_change(testing::change({}, testing::hi_change_ops()), true),
                   LoadErrorKind::BadChecksum});
  for (const auto& c : cases) {
    auto doc = Document::load(c.bytes);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().kind, c.want) << c.name << ": " << describe(doc.error().kind);
  }
}

TEST(Document, TextOfAnObjectFromElsewhereFails) {
  auto doc = Document::load(testing::document(testing::hi_ops()));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->text(ObjectRef{7, ObjectType::Text}).has_value());
  EXPECT_FALSE(doc->text(ObjectRef{1, ObjectType::Map}).has_value());
  EXPECT_EQ(doc->text(ObjectRef{1, ObjectType::Text}).value().view(), "hi");
}

}  // namespace
}  // namespace kova::automerge
