/*
 * Tests canonical_json_decode, which reads the attachments catalog: a compact JSON object mapping
 * attachment ids to metadata objects. The grammar cases pin what is accepted: no whitespace around
 * tokens, unsigned integers without leading zeros up to 18446744073709551615, no surrogate
 * escapes, valid UTF-8, and unknown values nested at most 128 deep. Every rejection is
 * EnvelopeError::Malformed. The value tests check how fields, defaults, repeats and escapes are
 * stored. A child-process test keeps decoding a 16 MiB catalog within a 512 MiB address-space
 * limit.
 */
#include "kova/protocol/attachments_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/sanitizers.hpp"

namespace kova::protocol {
namespace {

using attachments_catalog::canonical_json_decode;

std::expected<AttachmentsCatalog, EnvelopeError> decode(std::string_view text) {
  return canonical_json_decode(common::as_bytes(text));
}

// One entry whose meta object is `fields` (without braces).
std::string one_entry(std::string_view fields) {
  // Example: one_entry("\"size\":5") gives {"a1":{"size":5}}.
  return std::string(R"({"a1":{)") + std::string(fields) + "}}";
}

// The four members every meta object needs; the cases vary what comes after them.
constexpr std::string_view kRequired =
    R"("filename":"f.png","content_type":"image/png","size":5,"created_at":7)";

std::string with(std::string_view extra) {
  return one_entry(std::string(kRequired) + "," + std::string(extra));
}

std::string nested(std::size_t levels) {
  // Example: nested(2) is [[]].
  return std::string(levels, '[') + std::string(levels, ']');
}

struct GrammarCase {
  const char* label;
  std::string text;
  bool accepted;
};

TEST(AttachmentsCatalogGrammar, AcceptsOnlyTheExactCompactForm) {
  const GrammarCase cases[] = {
      {"empty catalog", "{}", true},
      {"trailing line feed", "{}\n", false},
      {"leading space", " {}", false},
      {"empty text", "", false},
      {"only an opening brace", "{", false},
      {"bytes after the catalog", one_entry(kRequired) + "x", false},
      {"required fields only", one_entry(kRequired), true},
      {"required fields in another order",
       one_entry(R"("created_at":7,"size":5,"content_type":"t","filename":"f")"), true},
      {"missing created_at", one_entry(R"("filename":"f","content_type":"t","size":5)"), false},
      {"missing filename", one_entry(R"("content_type":"t","size":5,"created_at":7)"), false},
      {"empty meta object", R"({"a1":{}})", false},
      {"space after a colon",
       one_entry(R"("filename": "f","content_type":"t","size":5,"created_at":7)"), false},
      {"space after a comma",
       one_entry(R"("filename":"f", "content_type":"t","size":5,"created_at":7)"), false},
      {"trailing comma in meta", with(R"("version":1,)"), false},
      {"trailing comma in catalog", R"({"a1":{)" + std::string(kRequired) + "},}", false},
      {"size 012", with(R"("size":012)"), false},
      {"size -1", with(R"("size":-1)"), false},
      {"size 1.0", with(R"("size":1.0)"), false},
      {"size 1e3", with(R"("size":1e3)"), false},
      {"size as a string", with(R"("size":"5")"), false},
      {"size 0", with(R"("size":0)"), true},
      {"largest unsigned 64-bit", with(R"("size":18446744073709551615)"), true},
      {"one above unsigned 64-bit", with(R"("size":18446744073709551616)"), false},
      {"far above unsigned 64-bit", with(R"("version":99999999999999999999999)"), false},
      {"unknown nested arrays of objects", with(R"("x":[{"a":[1,{"b":null}],"c":{}},[],"s"])"),
       true},
      {"unknown true", with(R"("x":true)"), true},
      {"unknown null", with(R"("x":null)"), true},
      {"unknown truncated literal", with(R"("x":tru)"), false},
      {"unknown negative number", with(R"("x":-1)"), false},
      {"unknown fraction", with(R"("x":[1.5])"), false},
      {"unknown exponent", with(R"("x":{"y":2E1})"), false},
      {"unknown leading zero", with(R"("x":01)"), false},
      {"unknown object with a bare key", with(R"("x":{y:1})"), false},
      {"unknown value nested 128 deep", with(R"("x":)" + nested(128)), true},
      {"unknown value nested 129 deep", with(R"("x":)" + nested(129)), false},
      {"duplicate attachment id",
       "{" + std::string(R"("a1":{)") + std::string(kRequired) + "}," + R"("a1":{)" +
           std::string(kRequired) + "}}",
       false},
      {"raw tab in a string",
       one_entry(R"("filename":"a	b","content_type":"t","size":5,"created_at":7)"), true},
      {"surrogate escape",
       one_entry(R"("filename":"\ud83d","content_type":"t","size":5,"created_at":7)"), false},
      {"surrogate pair",
       one_entry(R"("filename":"\uD83D\uDE00","content_type":"t","size":5,"created_at":7)"), false},
      {"short unicode escape",
       one_entry(R"("filename":"\u00e","content_type":"t","size":5,"created_at":7)"), false},
      {"unknown escape",
       one_entry(R"("filename":"\x41","content_type":"t","size":5,"created_at":7)"), false},
      {"escape at end of text", R"({"a1\)", false},
      {"unterminated id", R"({"a1)", false},
      {"invalid UTF-8 byte",
       one_entry("\"filename\":\"\xff\",\"content_type\":\"t\",\"size\":5,\"created_at\":7"),
       false},
      {"truncated UTF-8 sequence",
       one_entry("\"filename\":\"\xc3\",\"content_type\":\"t\",\"size\":5,\"created_at\":7"),
       false},
      {"missing colon after id", R"({"a1"{"filename":"f"}})", false},
      {"meta is not an object", R"({"a1":5})", false},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.text);
    EXPECT_EQ(result.has_value(), c.accepted) << c.label << ": " << c.text;
    if (!result) {
      // Every rejection, whatever the cause, is reported as Malformed.
      EXPECT_EQ(result.error(), EnvelopeError::Malformed) << c.label;
    }
  }
}

TEST(AttachmentsCatalogGrammar, EveryProperPrefixOfAValidCatalogFails) {
  // The two-byte é lets some prefixes end in the middle of a UTF-8 sequence.
  const std::string text =
      R"({"a1":{"filename":"fé","content_type":"t","size":10,"created_at":7,"x":[{"y":null}]}})";
  ASSERT_TRUE(decode(text).has_value());
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(decode(std::string_view(text).substr(0, n)).has_value()) << n;
  }
}

TEST(AttachmentsCatalogValues, KeepsEveryFieldAndDefaultsVersionToZero) {
  const auto catalog = decode(
      R"({"a1":{"filename":"f.png","content_type":"image/png","size":5,"created_at":7},)"
      R"("b2":{"version":3,"deleted_at":9,"updated_at":8,"created_at":1,"size":18446744073709551615,)"
      R"("content_type":"text/plain","filename":"n.txt","extra":{"k":[true,false,null,0]}}})");
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->size(), 2u);
  // AttachmentMeta order is filename, content_type, size, created_at, updated_at, deleted_at,
  // version. Missing timestamps become nullopt and a missing version becomes 0.
  EXPECT_EQ(catalog->at("a1"),
            (AttachmentMeta{"f.png", "image/png", 5, 7, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(catalog->at("b2"), (AttachmentMeta{"n.txt", "text/plain", UINT64_MAX, 1, 8, 9, 3}));
}

TEST(AttachmentsCatalogValues, RepeatedFieldKeepsTheLastValue) {
  // A repeated attachment id is rejected, but a repeated meta field replaces the earlier value.
  const auto catalog = decode(one_entry(
      R"("filename":"old","size":1,"content_type":"t","created_at":7,"filename":"new","size":2)"));
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->at("a1").filename, "new");
  EXPECT_EQ(catalog->at("a1").size, 2u);
}

TEST(AttachmentsCatalogValues, TranslatesEscapesAndKeepsRawBytes) {
  const auto catalog = decode(
      "{\"i\\u0064\":{\"filename\":\"caf\\u00e9 \\\"q\\\" \\\\ \\/ "
      "\\b\\f\\n\\r\\t\\u0000\\u20AC\t\xc3\xa9\","
      "\"content_type\":\"t\",\"size\":1,\"created_at\":2}}");
  ASSERT_TRUE(catalog.has_value());
  ASSERT_TRUE(catalog->contains("id"));
  EXPECT_EQ(std::string_view(catalog->at("id").filename),
            std::string("caf\xc3\xa9 \"q\" \\ / \b\f\n\r\t", 19) + std::string(1, '\0') +
                "\xe2\x82\xac\t\xc3\xa9");
}

// Exits 0 when text decodes to its one entry with the address space held to
// 512 MiB; an allocation past that aborts.
[[noreturn]] void decode_within_512_mib(const std::string& text) {
  // Soft and hard limits are both 512 << 20 bytes.
  const rlimit limit{std::size_t{512} << 20, std::size_t{512} << 20};
  ::setrlimit(RLIMIT_AS, &limit);
  const auto catalog = decode(text);
  // _Exit ends the child at once, with the verdict as its exit status for EXPECT_EXIT to read.
  std::_Exit(catalog && catalog->size() == 1 && catalog->at("a1").size == 5 ? 0 : 1);
}

// In a shared vault the catalog is anyone's writing: 16 MiB of small values
// that nobody reads, in one member or as many members, must not cost a tree of
// them (gigabytes). Run in a child under an address-space limit.
TEST(AttachmentsCatalogValues, IgnoredValuesOfALargeCatalogCostNoMemory) {
#ifdef KOVA_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  // 16 MiB of input, one thirty-second of the limit.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  for (const bool as_members : {false, true}) {
    std::string text = std::string(R"({"a1":{)") + std::string(kRequired) + ",";
    // Each loop overshoots kSize by under 6 bytes and the closing text adds at most 7, so kSize +
    // 16 holds the whole text without reallocating.
    text.reserve(kSize + 16);
    if (as_members) {
      while (text.size() < kSize) text += R"("x":0,)";
      text += R"("x":0}})";
    } else {
      text += R"("x":[)";
      while (text.size() < kSize) text += "0,";
      text += "0]}}";
    }
    // Runs in a forked child, so the address-space limit applies only there.
    EXPECT_EXIT(decode_within_512_mib(text), ::testing::ExitedWithCode(0), "")
        << (as_members ? "many members" : "one long array");
  }
}

}  // namespace
}  // namespace kova::protocol
