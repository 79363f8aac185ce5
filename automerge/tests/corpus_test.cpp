// Agreement with the reference implementation on the documents it saved.

#include <gtest/gtest.h>

#include "corpus.hpp"
#include "kova/testing/doc_builder.hpp"
#include "kova/automerge/document.hpp"

namespace kova::automerge {
namespace {

// Each case's status says what a reader must find under the root key "text". "error" means the
// load fails, and "missing" means the key is absent. "scalar" means a non-object value, and
// "not-text" means an object of another type. Any other status means a text object whose contents
// equal c.text. Each branch checks its own expectation and skips to the next case.
TEST(Corpus, ReadsTheTextTheReferenceReads) {
  const auto cases = testing::load_corpus();
  // Without a floor on the case count, a corpus that loaded empty or partly would let the loop
  // pass with nothing checked.
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    auto doc = Document::load(c.bytes);
    if (c.status == "error") {
      EXPECT_FALSE(doc.has_value()) << c.name;
      continue;
    }
    // describe() is evaluated only when the assertion fails, and then doc holds an error, so
    // reading doc.error() there is valid.
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << describe(doc.error().kind);
    auto value = doc->get_root("text");
    if (c.status == "missing") {
      EXPECT_FALSE(value.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << c.name;
    // get_if yields nullptr when the root value is a scalar rather than an ObjectRef, which is
    // exactly what the "scalar" branch expects.
    const auto* object = std::get_if<ObjectRef>(&*value);
    if (c.status == "scalar") {
      EXPECT_EQ(object, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(object, nullptr) << c.name;
    if (c.status == "not-text") {
      EXPECT_NE(object->type, ObjectType::Text) << c.name;
      continue;
    }
    EXPECT_EQ(object->type, ObjectType::Text) << c.name;
    auto text = doc->text(*object);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(std::string(text->view()), c.text) << c.name;
  }
}

// One change per keystroke, with commit time 0 and with real times, as
// published writers from 2.0 on save them: the change count must not trip a
// limit meant for hostile inputs, however well the columns compress.
TEST(Corpus, ReadsNotesTypedAKeystrokePerChangeByEveryWriter) {
  // These cases come from the writers' directory. Each must be text, and c.text holds the expected
  // SHA-256 digest rather than the text itself.
  const auto cases = testing::load_corpus(testing::writers_dir());
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    ASSERT_EQ(c.status, "text") << c.name;
    auto doc = Document::load(c.bytes);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << describe(doc.error().kind);
    auto value = doc->get_root("text");
    ASSERT_TRUE(value && std::holds_alternative<ObjectRef>(*value)) << c.name;
    auto text = doc->text(std::get<ObjectRef>(*value));
    ASSERT_TRUE(text.has_value()) << c.name;
    const testing::Bytes got(text->span().begin(), text->span().end());
    // Both sides are raw bytes: the digest of the loaded text's span against the digest stored in
    // c.text.
    EXPECT_EQ(testing::sha256(got), testing::Bytes(c.text.begin(), c.text.end())) << c.name;
  }
}

// It throws instead of asserting, because gtest's ASSERT_* macros can only be used in functions
// that return void.
const testing::CorpusCase& find_case(const std::vector<testing::CorpusCase>& cases,
                                     const std::string& name) {
  for (const auto& c : cases)
    if (c.name == name) return c;
  throw std::runtime_error("no corpus case " + name);
}

// EXPECT_* is used because ASSERT_* cannot return a Scalar; the check failures are recorded under
// the case's name.
Scalar root_scalar(const testing::CorpusCase& c) {
  auto doc = Document::load(c.bytes);
  EXPECT_TRUE(doc) << c.name;
  auto value = doc->get_root("text");
  EXPECT_TRUE(value && std::holds_alternative<Scalar>(*value)) << c.name;
  return std::get<Scalar>(*value);
}

TEST(Corpus, RootScalarsKeepTheirKindAndValue) {
  const auto cases = testing::load_corpus();
  const Scalar number = root_scalar(find_case(cases, "shape-number"));
  // A writer may save 42 as either a signed or an unsigned integer, so both kinds pass, and the
  // field matching the kind is compared.
  EXPECT_TRUE(number.kind == ScalarKind::Int || number.kind == ScalarKind::Uint);
  EXPECT_EQ(number.kind == ScalarKind::Int ? number.integer : static_cast<std::int64_t>(number.uint), 42);
  EXPECT_EQ(root_scalar(find_case(cases, "shape-float")).f64, 4.5);
  EXPECT_EQ(root_scalar(find_case(cases, "shape-null")).kind, ScalarKind::Null);
  const Scalar counter = root_scalar(find_case(cases, "shape-counter"));
  EXPECT_EQ(counter.kind, ScalarKind::Counter);
  EXPECT_EQ(counter.integer, 3);  // 1, incremented by 2
  // An op counter at the top of the 32-bit range must still load, while the overflow case listed
  // further down must be refused with LimitExceeded.
  const Scalar late = root_scalar(find_case(cases, "check-op-counter-max"));  // op 4294967295
  EXPECT_EQ(late.kind == ScalarKind::Int ? late.integer : static_cast<std::int64_t>(late.uint), 42);
  auto doc = Document::load(find_case(cases, "shape-plain-string").bytes);
  auto value = doc->get_root("text");
  const Scalar s = std::get<Scalar>(*value);
  EXPECT_EQ(s.kind, ScalarKind::Str);
  EXPECT_EQ(common::as_text(s.bytes), "plain words");
}

// The documents the reference refuses are refused for its reason.
TEST(Corpus, RefusesForTheReferencesReason) {
  const auto cases = testing::load_corpus();
  // Each entry pairs a corpus case with the LoadErrorKind the loader must report. The status check
  // first confirms that the corpus itself marks the case as refused.
  const std::pair<const char*, LoadErrorKind> refused[] = {
      {"check-missing-dependency-in-changes", LoadErrorKind::MissingDependency},
      {"check-duplicate-seq-beside-document", LoadErrorKind::DuplicateChange},
      {"check-duplicate-seq-in-changes", LoadErrorKind::DuplicateChange},
      {"check-mismatched-heads", LoadErrorKind::MismatchedHeads},
      {"check-op-counter-overflow", LoadErrorKind::LimitExceeded},
  };
  for (const auto& [name, kind] : refused) {
    const auto& c = find_case(cases, name);
    ASSERT_EQ(c.status, "error") << name;
    auto doc = Document::load(c.bytes);
    ASSERT_FALSE(doc.has_value()) << name;
    EXPECT_EQ(doc.error().kind, kind) << name << ": " << describe(doc.error().kind);
  }
}

}  // namespace
}  // namespace kova::automerge
