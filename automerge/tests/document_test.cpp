// Hand-built documents: the structural rules of the format and the failures
// each broken rule gives.

#include <gtest/gtest.h>

#include <string>

#include "kova/testing/doc_builder.hpp"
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
    // 'i' becomes the end of a mark whose begin (the op before) is no mark.
    Columns ops = testing::hi_ops();
    testing::column_of(ops, 0x42) = {0x7d, 0x04, 0x01, 0x07};
    cases.push_back({"mark that ends without beginning", testing::document(ops),
                     LoadErrorKind::BadMarkOrder});
  }
  // hi_ops() under a change table of these columns, with no heads.
  const auto with_changes = [](const Columns& changes) {
    const Columns ops = testing::hi_ops();
    Bytes body = {0x01, static_cast<std::uint8_t>(testing::kActor.size())};
    testing::append(body, testing::kActor);
    body.push_back(0x00);  // heads
    testing::append(body, testing::column_block(changes));
    testing::append(body, testing::column_block(ops));
    testing::append(body, testing::column_data(changes));
    testing::append(body, testing::column_data(ops));
    return testing::chunk(0, body);
  };
  // An actor run that lacks its value after the first row, whose sequence
  // number is 0: the rows refuse the first row (a bad value) before they
  // reach the broken column, whatever the table's size was taken from.
  cases.push_back({"change table whose actors break after a bad row",
                   with_changes({{0x01, {0x7f, 0x00, 0x02}}, {0x03, {0x7f, 0x00}}, {0x13, {0x7f, 0x03}}}),
                   LoadErrorKind::BadValue});
  {
    // A sequence number of 2^32 + 1 is no actor's first, whatever width the
    // table keeps it in.
    Bytes seq = {0x7f};
    testing::append(seq, testing::sleb((std::int64_t{1} << 32) + 1));
    cases.push_back({"change numbered 2^32 + 1",
                     with_changes({{0x01, {0x7f, 0x00}}, {0x03, seq}, {0x13, {0x7f, 0x03}}}),
                     LoadErrorKind::BadValue});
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

// A bundle's ops go through the reader a change's ops go through: the same
// fault gives the same kind in both.
TEST(Document, BundleOpFaultsAreThoseOfChangeOps) {
  EXPECT_EQ(text_of(testing::bundle(testing::hi_bundle_ops(), 3)), "hi");
  struct Fault {
    const char* name;
    void (*apply)(Columns&);
  };
  const Fault faults[] = {
      {"element key without actor",
       [](Columns& c) { testing::column_of(c, 0x11) = {0x00, 0x03}; }},
      {"object without actor",
       [](Columns& c) { testing::column_of(c, 0x01) = {0x00, 0x01, 0x7f, 0x00, 0x00, 0x01}; }},
      {"predecessor without actor",
       [](Columns& c) {
         testing::column_of(c, 0x70) = {0x02, 0x00, 0x7f, 0x01};  // the last op has one
         testing::column_of(c, 0x73) = {0x7f, 0x02};
       }},
      {"unknown action",
       [](Columns& c) { testing::column_of(c, 0x42) = {0x7d, 0x04, 0x01, 0x09}; }},
  };
  for (const Fault& f : faults) {
    Columns change_ops = testing::hi_change_ops(), bundle_ops = testing::hi_bundle_ops();
    f.apply(change_ops);
    f.apply(bundle_ops);
    const auto in_change = text_of(testing::change({}, change_ops));
    ASSERT_FALSE(in_change.has_value()) << f.name;
    EXPECT_EQ(text_of(testing::bundle(bundle_ops, 3)), in_change) << f.name;
  }
}

TEST(Document, TextOfAnObjectFromElsewhereFails) {
  auto doc = Document::load(testing::document(testing::hi_ops()));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->text(ObjectRef{7, ObjectType::Text}).has_value());
  EXPECT_FALSE(doc->text(ObjectRef{1, ObjectType::Map}).has_value());
  EXPECT_EQ(doc->text(ObjectRef{1, ObjectType::Text}).value().view(), "hi");
}

TEST(Document, ElementOrderDoesNotDependOnStorageOrder) {
  // Two elements inserted at the head: the newer (3@a, 'i') comes first
  // whether the ops are stored in element order or not.
  Columns at_head = testing::hi_ops();
  testing::column_of(at_head, 0x11) = {0x00, 0x03};              // key actor: all null
  testing::column_of(at_head, 0x13) = {0x00, 0x01, 0x02, 0x00};  // key counter: null, 0, 0
  EXPECT_EQ(text_of(testing::document(at_head)), "ih");
  Columns in_order = at_head;
  testing::column_of(in_order, 0x23) = {0x7d, 0x01, 0x02, 0x7f};  // id counter 1, 3, 2
  testing::column_of(in_order, 0x57) = {'i', 'h'};
  EXPECT_EQ(text_of(testing::document(in_order)), "ih");
}

TEST(Document, ValuesAfterALongValueKeepTheirPlace) {
  Columns ops = testing::hi_ops();
  const std::string long_value(70000, 'x');
  Bytes meta = {0x7d, 0x00};
  testing::append(meta, testing::uleb(std::uint64_t{long_value.size()} << 4 | 6));
  meta.push_back(0x16);
  testing::column_of(ops, 0x56) = meta;
  Bytes raw(long_value.begin(), long_value.end());
  raw.push_back('i');
  testing::column_of(ops, 0x57) = raw;
  EXPECT_EQ(text_of(testing::document(ops)), long_value + "i");
}

TEST(Document, KeepsNothingOfItsInput) {
  for (Bytes input : {testing::document(testing::hi_ops()),
                      testing::compress_change(testing::change({}, testing::hi_change_ops()))}) {
    auto doc = Document::load(input);
    ASSERT_TRUE(doc);
    std::fill(input.begin(), input.end(), 0);
    input = {};
    auto value = doc->get_root("text");
    ASSERT_TRUE(value && std::holds_alternative<ObjectRef>(*value));
    EXPECT_EQ(doc->text(std::get<ObjectRef>(*value)).value().view(), "hi");
  }
}

TEST(Document, RefusesMoreActorsThanItCanNumber) {
  // A document listing n actors, of which its ops use the first.
  const auto with_actors = [](std::uint32_t n) {
    Bytes body = testing::uleb(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      body.push_back(0x02);
      body.push_back(static_cast<std::uint8_t>(i >> 8));
      body.push_back(static_cast<std::uint8_t>(i));
    }
    body.push_back(0x00);  // heads
    body.push_back(0x00);  // change columns
    testing::append(body, testing::column_block(testing::hi_ops()));
    testing::append(body, testing::column_data(testing::hi_ops()));
    return testing::chunk(0, body);
  };
  EXPECT_EQ(text_of(with_actors(0xffff)), "hi");
  EXPECT_EQ(text_of(with_actors(0x10000)), std::unexpected(LoadErrorKind::LimitExceeded));
}

TEST(Document, TextUpToTheCeilingLoadsAndMorePromisedIsRefusedWhileRead) {
  EXPECT_EQ(text_of(testing::typed_text(3, false)), "xxx");
  EXPECT_EQ(text_of(testing::typed_text(100000, true)), std::string(100000, 'x'));
  // A quarter of a megabyte that inflates to 250 M characters.
  const Bytes bomb = testing::typed_text(250'000'000, true);
  ASSERT_LT(bomb.size(), 300'000u);
  EXPECT_EQ(text_of(bomb), std::unexpected(LoadErrorKind::LimitExceeded));
  // Elements without a value, each three bytes of text, claimed by runs: 30 KB
  // whose padding inflates far enough to allow 60 M of them.
  for (const bool as_change : {false, true}) {
    const Bytes placeholders = testing::placeholder_text(60'000'000, 32'000'000, as_change);
    ASSERT_LT(placeholders.size(), 40'000u);
    EXPECT_EQ(text_of(placeholders), std::unexpected(LoadErrorKind::LimitExceeded)) << as_change;
    EXPECT_EQ(text_of(testing::placeholder_text(3, 0, as_change)), "\uFFFC\uFFFC\uFFFC");
  }
}

}  // namespace
}  // namespace kova::automerge
