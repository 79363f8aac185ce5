// The fast path for text objects against the general reader alone: every
// document, saved whole or damaged behind a valid checksum, yields the same
// text or the same refusal either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "columns.hpp"
#include "corpus.hpp"
#include "kova/automerge/document.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/testing/doc_builder.hpp"
#include "loader.hpp"

namespace kova::automerge {
namespace {

using detail::ReadPath;
using detail::Reader;

// Everything a caller can read, as one string.
std::string outcome(std::span<const std::uint8_t> bytes, ReadPath path, bool* fast = nullptr) {
  // Loads through the chosen path. A refusal becomes the whole outcome, so two paths match on a
  // refusal only when they give error kinds that are described alike.
  auto doc = Reader::load(bytes, path);
  if (!doc) return "refused: " + std::string(describe(doc.error().kind));
  // took_fast_path is asked only when a flag pointer is given; expect_same passes one just for the
  // FastWhereItFits read.
  if (fast != nullptr) *fast = Reader::took_fast_path(*doc);
  std::string out;
  // Any failure of text() is recorded as "too long", so the outcome does not tell one failure from
  // another.
  const auto text_of = [&](ObjectRef object) {
    auto text = doc->text(object);
    out += text ? "text " + std::string(text->view()) : "too long";
  };
  // The root key "text" gives one of three forms: absent, an object whose index and text are both
  // recorded, or any other value, recorded only as "scalar".
  if (auto value = doc->get_root("text"); !value) {
    out += "no text; ";
  } else if (const auto* object = std::get_if<ObjectRef>(&*value)) {
    out += "object " + std::to_string(object->index) + ": ";
    text_of(*object);
    out += "; ";
  } else {
    out += "scalar; ";
  }
  // The root itself is read as text too, so both paths must also agree on whatever text() gives
  // for it.
  text_of(Document::root());
  return out;
}

// Counts the documents compared and, of those, how many took the fast path, so a test can require
// that both paths were run.
struct Tally {
  std::size_t documents = 0, fast = 0;
};

void expect_same(std::span<const std::uint8_t> bytes, const std::string& name, Tally& tally) {
  bool fast = false;
  // Only the fast-path read reports which path it took; the general read is the reference its
  // outcome must equal.
  const std::string either = outcome(bytes, ReadPath::FastWhereItFits, &fast);
  EXPECT_EQ(either, outcome(bytes, ReadPath::General)) << name;
  ++tally.documents;
  tally.fast += fast ? 1 : 0;
}

std::vector<std::filesystem::path> documents_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // Lists only the directory's own entries, not subdirectories, and skips .tsv files; every other
  // file is loaded as a document.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() != ".tsv") out.push_back(entry.path());
  return out;
}

TEST(ReadPaths, EveryCorpusDocumentReadsTheSameEitherWay) {
  Tally tally;
  std::vector<std::filesystem::path> dirs = {
      testing::corpus_dir(), testing::writers_dir(),
      std::string(KOVA_SOURCE_DIR) + "/fuzz/corpus/automerge"};
  // Benchmark pools (bench/note_pool.mjs) too, when named: dirs split by ':'.
  if (const char* pools = std::getenv("KOVA_AUTOMERGE_POOLS")) {
    // Splitting "a:b" adds "a" and then "b". With no colon left, substr(0, npos) takes the rest
    // whole and the loop ends.
    for (std::string rest = pools; !rest.empty();) {
      const auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    for (const auto& file : documents_in(dir)) {
      const auto bytes = common::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      expect_same(*bytes, file.string(), tally);
    }
  }
  // Both paths are exercised: most saved notes take the fast one.
  EXPECT_GT(tally.fast, 30u);
  EXPECT_LT(tally.fast, tally.documents);
}

TEST(ReadPaths, AlteredDocumentsReadTheSameEitherWay) {
  // Each body byte of small documents saved whole, changed behind a valid
  // checksum: refusals, other texts, and shapes the fast path leaves alone.
  Tally tally;
  for (const auto& c : testing::load_corpus()) {
    // Only single small documents are altered: byte 8 must be 0, the same chunk type
    // testing::chunk writes below, and under 3000 bytes bounds the five reads made per body byte.
    if (c.bytes.size() >= 3000 || c.bytes.size() < 10 || c.bytes[8] != 0) continue;
    // The body length is a ULEB128 starting at byte 9, seven bits per byte with the low group
    // first. For example, 0x85 0x01 reads as 5 + (1 << 7) = 133.
    std::size_t at = 9, len = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t x = c.bytes[at++];
      len |= std::size_t{x & 0x7fu} << shift;
      if ((x & 0x80) == 0) break;
    }
    if (at + len != c.bytes.size()) continue;  // more than one chunk
    for (std::size_t i = 0; i < len; ++i) {
      // Each byte is flipped five ways, from a single bit up to all eight with 0xff, so a body of
      // n bytes gives 5n comparisons.
      for (std::uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xff}) {
        // The body is copied afresh for each mask, so exactly one byte differs from the saved body
        // at a time.
        testing::Bytes body(c.bytes.begin() + static_cast<std::ptrdiff_t>(at), c.bytes.end());
        body[i] ^= mask;
        const testing::Bytes bytes = testing::chunk(0, body);
        expect_same(bytes, c.name + " byte " + std::to_string(i), tally);
      }
    }
  }
  // Over 100 altered documents must still take the fast path, and at least one must not.
  EXPECT_GT(tally.fast, 100u);
  EXPECT_LT(tally.fast, tally.documents);
}


// The op rows of a document saved whole, decoded and written back, so that a
// test can lay out ops differently, or add ops no change holds, and keep the
// changes the document makes, and so its heads. Every value is written as a
// run of its own; columns must not be deflated.
class OpLayout {
 public:
  // One op per row. An empty optional stands for a null in that column, and succ holds one (actor,
  // counter) pair per successor.
  struct Row {
    std::optional<std::uint64_t> obj_actor, obj_ctr, key_actor;
    std::optional<std::int64_t> key_ctr;
    std::optional<std::span<const std::uint8_t>> key_str;
    std::optional<std::uint64_t> id_actor;
    std::optional<std::int64_t> id_ctr;
    bool insert = false;
    std::optional<std::uint64_t> action, meta;
    std::span<const std::uint8_t> raw;
    std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::int64_t>>> succ;
  };

  // doc is held by reference, and both the raw spans and write() read from it, so the vector must
  // outlive the layout. Every read is dereferenced unchecked, so the input must be a well-formed
  // document chunk.
  explicit OpLayout(const std::vector<std::uint8_t>& doc) : doc_(doc) {
    std::size_t at = 9;
    // Passes over the ULEB128 body length starting at byte 9; body_ is the byte after its last
    // byte.
    while (doc_[at++] & 0x80) {
    }
    body_ = at;
    common::ByteCursor in(std::span<const std::uint8_t>(doc_).subspan(at));
    const auto skip = [&] { (void)in.bytes(static_cast<std::size_t>(*in.uleb128())); };
    for (auto n = *in.uleb128(); n-- > 0;) skip();                    // actors
    (void)in.bytes(32 * static_cast<std::size_t>(*in.uleb128()));      // heads
    // Only the total length of the change columns is kept, because write() copies the change data
    // back unchanged.
    std::uint64_t change_bytes = 0;
    for (auto n = *in.uleb128(); n-- > 0;) {
      (void)in.uleb128();
      change_bytes += *in.uleb128();
    }
    // Everything from body_ up to layout_at_ is copied back as it stands by write().
    layout_at_ = body_ + in.offset();
    for (auto n = *in.uleb128(); n-- > 0;) {
      const auto spec = static_cast<std::uint32_t>(*in.uleb128());
      specs_.emplace_back(spec, static_cast<std::size_t>(*in.uleb128()));
    }
    // change_data_ is the offset into doc_ and the length of the change column data, which lies
    // between the op column list and the op column data.
    change_data_ = {body_ + in.offset(), static_cast<std::size_t>(change_bytes)};
    (void)in.bytes(static_cast<std::size_t>(change_bytes));
    std::vector<std::span<const std::uint8_t>> col;
    for (const auto& [spec, len] : specs_) col.push_back(*in.bytes(len));
    rest_ = body_ + in.offset();
    const auto of = [&](std::uint32_t spec) {
      for (std::size_t i = 0; i < specs_.size(); ++i)
        if (specs_[i].first == spec) return col[i];
      return std::span<const std::uint8_t>{};
    };
    detail::UlebColumn oa(of(0x01)), oc(of(0x02)), ka(of(0x11)), ia(of(0x21)), act(of(0x42)),
        meta(of(0x56)), sc(of(0x80)), sa(of(0x81));
    detail::DeltaColumn kc(of(0x13)), ic(of(0x23)), sctr(of(0x83));
    detail::StringColumn ks(of(0x15));
    detail::BoolColumn ins(of(0x34));
    common::ByteCursor raw(of(0x57));
    // Rows are counted by the action column: decoding stops when it is exhausted, and each other
    // column is read once per row.
    while (!act.exhausted()) {
      Row r{*oa.next(), *oc.next(), *ka.next(), *kc.next(), *ks.next(), *ia.next(), *ic.next(),
            *ins.next(), *act.next(), *meta.next(), {}, {}};
      // The bits above the low four in meta give the value's byte length. For example, 0x16 takes
      // one raw byte, and a null meta takes none.
      r.raw = *raw.bytes(static_cast<std::size_t>(r.meta.value_or(0) >> 4));
      // A null successor count reads as zero; each successor takes one entry from both the actor
      // and the counter columns.
      for (auto n = sc.next()->value_or(0); n-- > 0;) r.succ.emplace_back(*sa.next(), *sctr.next());
      rows.push_back(r);
    }
  }

  // The document with the rows as they are now.
  [[nodiscard]] testing::Bytes write() const {
    // Columns are rebuilt from rows in the document's own spec order; the saved lengths in specs_
    // play no part here.
    std::vector<std::pair<std::uint32_t, testing::Bytes>> cols;
    for (const auto& [spec, len] : specs_) cols.emplace_back(spec, column(spec));
    testing::Bytes body(doc_.begin() + static_cast<std::ptrdiff_t>(body_),
                        doc_.begin() + static_cast<std::ptrdiff_t>(layout_at_));
    // The parts follow in the order the constructor read them: new op column list, unchanged
    // change data, new op column data, then the saved tail.
    testing::append(body, testing::column_block(cols));
    body.insert(body.end(), doc_.begin() + static_cast<std::ptrdiff_t>(change_data_.first),
                doc_.begin() + static_cast<std::ptrdiff_t>(change_data_.first + change_data_.second));
    testing::append(body, testing::column_data(cols));
    body.insert(body.end(), doc_.begin() + static_cast<std::ptrdiff_t>(rest_), doc_.end());
    return testing::chunk(0, body);
  }

  std::vector<Row> rows;

 private:
  using Bytes = testing::Bytes;
  static void uint(Bytes& out, std::optional<std::uint64_t> v) {
    // A null is a null run of length 1. A value is a literal run of one (0x7f) followed by its
    // ULEB128, so 5 becomes 0x7f 0x05.
    if (!v) return testing::append(out, {0x00, 0x01});
    out.push_back(0x7f);
    testing::append(out, testing::uleb(*v));
  }
  // Deltas of a column of numbers; nulls leave the sum alone.
  struct Delta {
    std::int64_t sum = 0;
    void put(Bytes& out, std::optional<std::int64_t> v) {
      if (!v) return testing::append(out, {0x00, 0x01});
      out.push_back(0x7f);
      // For example, counters 5, null, 7 are written as 0x7f 0x05, then 0x00 0x01, then 0x7f 0x02.
      testing::append(out, testing::sleb(*v - sum));
      sum = *v;
    }
  };
  [[nodiscard]] Bytes column(std::uint32_t spec) const {
    Bytes out;
    // Each call has its own Delta, so key, id and successor counters each count their deltas from
    // zero.
    Delta delta;
    bool last = false;
    std::uint64_t run = 0;
    for (const Row& r : rows) {
      switch (spec) {
        case 0x01: uint(out, r.obj_actor); break;
        case 0x02: uint(out, r.obj_ctr); break;
        case 0x11: uint(out, r.key_actor); break;
        case 0x13: delta.put(out, r.key_ctr); break;
        case 0x15:
          if (!r.key_str) {
            testing::append(out, {0x00, 0x01});
          } else {
            out.push_back(0x7f);
            testing::append(out, testing::uleb(r.key_str->size()));
            out.insert(out.end(), r.key_str->begin(), r.key_str->end());
          }
          break;
        case 0x21: uint(out, r.id_actor); break;
        case 0x23: delta.put(out, r.id_ctr); break;
        case 0x34:
          // The finished run is written when the flag changes, and runs start with false. Rows
          // true, true, false give 0 and 2 here, then 1 after the loop.
          if (r.insert != last) {
            testing::append(out, testing::uleb(run));
            run = 0;
            last = r.insert;
          }
          ++run;
          break;
        case 0x42: uint(out, r.action); break;
        case 0x56: uint(out, r.meta); break;
        case 0x57: out.insert(out.end(), r.raw.begin(), r.raw.end()); break;
        case 0x80: uint(out, r.succ.size()); break;
        case 0x81:
          // Successor entries are written per successor, so a row without any writes nothing in
          // these columns; counter deltas carry across rows.
          for (const auto& s : r.succ) uint(out, s.first);
          break;
        case 0x83:
          for (const auto& s : r.succ) delta.put(out, s.second);
          break;
        // Any other op column spec fails the test, so only documents whose op columns are all
        // listed here can be rewritten.
        default: ADD_FAILURE() << "a column the layout does not write: " << spec;
      }
    }
    if (spec == 0x34) testing::append(out, testing::uleb(run));
    return out;
  }

  const std::vector<std::uint8_t>& doc_;
  std::size_t body_ = 0, layout_at_ = 0, rest_ = 0;
  std::pair<std::size_t, std::size_t> change_data_;
  std::vector<std::pair<std::uint32_t, std::size_t>> specs_;
};

TEST(ReadPaths, OpsLaidOutOddlyReadTheSameEitherWay) {
  const auto doc = common::read_file(testing::corpus_dir() + "single-ascii-save.automerge");
  ASSERT_TRUE(doc.has_value());
  {
    OpLayout same(*doc);
    const auto bytes = same.write();
    bool fast = false;
    EXPECT_EQ(outcome(bytes, ReadPath::FastWhereItFits, &fast), outcome(*doc, ReadPath::General));
    EXPECT_TRUE(fast);  // written back unchanged, the document takes the fast path
  }
  // Declared outside both blocks so that the raw spans pointing into it stay valid until write().
  const std::vector<std::uint8_t> xy = {'X', 'Y'};
  {
    // Two ops that no change holds, one id, the second after the first: the
    // general reader keeps the first copy only.
    OpLayout twice(*doc);
    OpLayout::Row r = twice.rows.back();
    ASSERT_TRUE(r.insert);
    // The copy is keyed after the last row's own id, and its id is 1000 higher.
    r.key_actor = r.id_actor;
    r.key_ctr = r.id_ctr;
    r.id_ctr = *r.id_ctr + 1000;
    // (1 << 4) | 6 is 0x16, the same meta as the one-byte strings in the document.
    r.meta = (1 << 4) | 6;
    r.succ.clear();
    r.raw = std::span(xy).first(1);
    twice.rows.push_back(r);
    // The second copy keeps the same id and is keyed after the first copy.
    r.key_ctr = r.id_ctr;
    r.raw = std::span(xy).last(1);
    twice.rows.push_back(r);
    const auto bytes = twice.write();
    EXPECT_EQ(outcome(bytes, ReadPath::FastWhereItFits), outcome(bytes, ReadPath::General));
  }
  {
    // A root op that no change holds between the text object's ops: they
    // come in two runs.
    OpLayout split(*doc);
    // The index of the first row whose object counter is not null.
    const auto first_text = static_cast<std::size_t>(
        std::find_if(split.rows.begin(), split.rows.end(), [](const auto& r) { return r.obj_ctr.has_value(); }) -
        split.rows.begin());
    // At least three such rows are needed, so the inserted root op falls after two of them and
    // before the rest.
    ASSERT_LT(first_text + 2, split.rows.size());
    OpLayout::Row root = split.rows[0];
    // Static, so the span stored in key_str outlives this statement.
    static const std::uint8_t key[] = {'x'};
    root.key_str = std::span<const std::uint8_t>(key);
    root.id_ctr = *split.rows.back().id_ctr + 1000;
    root.action = 1;
    root.meta = (1 << 4) | 6;
    root.raw = std::span(xy).first(1);
    root.succ.clear();
    split.rows.insert(split.rows.begin() + static_cast<std::ptrdiff_t>(first_text + 2), root);
    const auto bytes = split.write();
    EXPECT_EQ(outcome(bytes, ReadPath::FastWhereItFits), outcome(bytes, ReadPath::General));
  }
}

}  // namespace
}  // namespace kova::automerge
