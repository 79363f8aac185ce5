// Saved views, colour groups and paired extensions: the JSON reader's grammar
// and limits, and the conversion of each record.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kova/protocol/color_group.hpp"
#include "kova/protocol/paired_extension.hpp"
#include "kova/protocol/saved_view.hpp"
#include "saved_view_json.hpp"

namespace kova::protocol {
namespace {

constexpr std::string_view kFilterAll = R"({"kind":"all"})";

// A saved-views list holding one view made of the required members plus `extra`.
std::string one_view(std::string_view extra, std::string_view filters = kFilterAll) {
  return R"([{"id":"v1","name":"All","view_type":"table","filters":)" + std::string(filters) +
         std::string(extra) + "}]";
}

// `levels` arrays nested inside an ignored member of one view.
std::string view_with_nesting(std::size_t levels) {
  return one_view(R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']'));
}

// A filter tree of `nots` "not" nodes around an "all" node.
std::string not_chain(std::size_t nots) {
  std::string text;
  for (std::size_t i = 0; i < nots; ++i) text += R"({"kind":"not","child":)";
  text += kFilterAll;
  text += std::string(nots, '}');
  return text;
}

struct ViewCase {
  const char* label;
  std::string text;
  std::optional<RecordListError> error;  // nullopt: accepted
};

TEST(SavedViewsArray, AcceptsAndRejectsLists) {
  using E = RecordListError;
  const ViewCase cases[] = {
      {"empty array", "[]", std::nullopt},
      {"empty object", "{}", E::InvalidKind},
      {"string instead of a list", R"("views")", E::InvalidKind},
      {"element not an object", "[1]", E::InvalidKind},
      {"required members only", one_view(""), std::nullopt},
      {"view_type grid", R"([{"id":"v","name":"n","view_type":"grid","filters":{"kind":"all"}}])",
       E::InvalidValue},
      {"missing id", R"([{"name":"n","view_type":"list","filters":{"kind":"all"}}])",
       E::MissingMember},
      {"id as a number", R"([{"id":1,"name":"n","view_type":"list","filters":{"kind":"all"}}])",
       E::InvalidKind},
      {"missing filters", R"([{"id":"v","name":"n","view_type":"cards"}])", E::MissingMember},
      {"card_size -1", one_view(R"(,"card_size":-1)"), E::InvalidValue},
      {"card_size 4294967296", one_view(R"(,"card_size":4294967296)"), E::InvalidValue},
      {"card_size 4294967295", one_view(R"(,"card_size":4294967295)"), std::nullopt},
      {"card_size as a string", one_view(R"(,"card_size":"3")"), E::InvalidKind},
      {"columns with a number", one_view(R"(,"columns":["a",1])"), E::InvalidKind},
      {"columns as an object", one_view(R"(,"columns":{})"), E::InvalidKind},
      {"sort direction up", one_view(R"(,"sort":{"key":"k","direction":"up"})"), E::InvalidValue},
      {"sort without key", one_view(R"(,"sort":{"direction":"asc"})"), E::MissingMember},
      {"group_by null", one_view(R"(,"group_by":null)"), E::InvalidKind},
      {"not without child", one_view("", R"({"kind":"not"})"), E::MissingMember},
      {"and without children", one_view("", R"({"kind":"and"})"), E::MissingMember},
      {"unknown filter kind", one_view("", R"({"kind":"regex"})"), E::InvalidValue},
      {"filter kind missing", one_view("", R"({"tag":"t"})"), E::MissingMember},
      {"hasTag without tag", one_view("", R"({"kind":"hasTag"})"), E::MissingMember},
      {"property with unknown op",
       one_view("", R"({"kind":"property","key":"k","op":"=~","value":"v"})"), E::InvalidValue},
      {"bad child of or", one_view("", R"({"kind":"or","children":[{"kind":"all"},5]})"),
       E::InvalidKind},
      {"fraction in an ignored member", one_view(R"(,"x":1.5)"), E::Syntax},
      {"exponent in an ignored member", one_view(R"(,"x":[1e3])"), E::Syntax},
      {"upper-case exponent", one_view(R"(,"x":1E3)"), E::Syntax},
      {"lone minus", one_view(R"(,"x":-)"), E::Syntax},
      {"int64 minimum", one_view(R"(,"x":-9223372036854775808)"), std::nullopt},
      // Unlike the catalog's numbers, these may carry leading zeros.
      {"leading zeros", one_view(R"(,"card_size":007)"), std::nullopt},
      {"int64 maximum plus one", one_view(R"(,"x":9223372036854775808)"), E::Syntax},
      {"trailing comma in an array", one_view(R"(,"x":[1,])"), E::Syntax},
      {"trailing comma in an object", one_view(R"(,"x":{"a":1,})"), E::Syntax},
      {"misspelt literal", one_view(R"(,"x":nul)"), E::Syntax},
      {"unquoted key", one_view(R"(,x:1)"), E::Syntax},
      {"surrogate escape", one_view(R"(,"x":"\uDE00")"), E::Syntax},
      {"invalid UTF-8", one_view(",\"x\":\"\xc0\xaf\""), E::Syntax},
      {"unclosed list", R"([{"id":"v","name":"n","view_type":"list","filters":{"kind":"all"}})",
       E::Syntax},
      {"64 open levels", view_with_nesting(62), std::nullopt},
      {"65 open levels", view_with_nesting(63), E::TooDeep},
      {"not chain with 64 open levels", one_view("", not_chain(61)), std::nullopt},
      {"not chain with 65 open levels", one_view("", not_chain(62)), E::TooDeep},
      {"white space between every token",
       " [ {\n\t\"id\" : \"v\" ,\r\n \"name\":\"n\", \"view_type\" :\"list\" , \"columns\" : [ ] ,"
       " \"filters\" : { \"kind\" : \"all\" } } , { "
       "\"id\":\"w\",\"name\":\"m\",\"view_type\":\"cards\","
       "\"filters\":{\"kind\":\"all\"} } ]",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = parse_saved_views_array(c.text);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << static_cast<int>(result.error());
    }
  }
}

TEST(SavedViewsArray, ConvertsEveryMemberAndKeepsDocumentOrder) {
  const std::string text =
      R"([{"id":"v1","id":"ignored","name":"Cards","view_type":"cards","card_size":0,)"
      R"("columns":["title","tags"],"sort":{"key":"updated","direction":"desc"},"group_by":"folder",)"
      R"("image":"cover","image_aspect_ratio":"4:3","other":{"n":[true,null,-4]},)"
      R"("filters":{"kind":"and","children":[{"kind":"hasTag","tag":"work"},)"
      R"({"kind":"or","children":[{"kind":"search","query":"q"},{"kind":"inFolder","path":"a/b"}]},)"
      R"({"kind":"not","child":{"kind":"property","key":"k","op":">=","value":"3"}}]}},)"
      R"({"id":"v2","name":"Plain","view_type":"list","filters":{"kind":"all"}}] trailing)";
  const auto result = parse_saved_views_array(text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->consumed, text.size() - std::string_view(" trailing").size());
  ASSERT_EQ(result->records.size(), 2u);

  const SavedView& v1 = result->records[0];
  EXPECT_EQ(v1.id, "v1");  // the first of repeated keys wins
  EXPECT_EQ(v1.view_type, ViewType::Cards);
  EXPECT_EQ(v1.card_size, 0u);
  EXPECT_EQ(v1.columns, (decltype(v1.columns){"title", "tags"}));
  ASSERT_TRUE(v1.sort.has_value());
  EXPECT_EQ(v1.sort->key, "updated");
  EXPECT_EQ(v1.sort->direction, SortDirection::Desc);
  EXPECT_EQ(v1.group_by, "folder");
  EXPECT_EQ(v1.image, "cover");
  EXPECT_EQ(v1.image_aspect_ratio, "4:3");

  const auto& all_of = std::get<FilterAnd>(v1.filters.node).children;
  ASSERT_EQ(all_of.size(), 3u);
  EXPECT_EQ(std::get<FilterHasTag>(all_of[0].node).tag, "work");
  const auto& any_of = std::get<FilterOr>(all_of[1].node).children;
  ASSERT_EQ(any_of.size(), 2u);
  EXPECT_EQ(std::get<FilterSearch>(any_of[0].node).query, "q");
  EXPECT_EQ(std::get<FilterInFolder>(any_of[1].node).path, "a/b");
  const auto& negated = *std::get<FilterNot>(all_of[2].node).child;
  const auto& property = std::get<FilterProperty>(negated.node);
  EXPECT_EQ(property.key, "k");
  EXPECT_EQ(property.op, PropertyOp::GreaterOrEqual);
  EXPECT_EQ(property.value, "3");

  const SavedView& v2 = result->records[1];
  EXPECT_EQ(v2.id, "v2");
  EXPECT_TRUE(v2.columns.empty());
  EXPECT_FALSE(v2.card_size.has_value());
  EXPECT_FALSE(v2.sort.has_value());
  EXPECT_TRUE(std::holds_alternative<FilterAll>(v2.filters.node));
}

TEST(SavedViewsArray, EveryProperPrefixFails) {
  const std::string text =
      one_view(R"(,"sort":{"key":"k","direction":"asc"},"x":[-1,"s\u00e9",null])", not_chain(2));
  ASSERT_TRUE(parse_saved_views_array(text).has_value());
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(parse_saved_views_array(std::string_view(text).substr(0, n)).has_value()) << n;
  }
}

TEST(SavedViewsArray, ReportsTheBytesOfTheArrayOnly) {
  const struct {
    std::string_view text;
    std::size_t consumed;
  } cases[] = {{"[],\"next\":1", 2}, {"  [ ] x", 5}, {"[\n]}", 3}};
  for (const auto& c : cases) {
    const auto result = parse_saved_views_array(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(result->consumed, c.consumed) << c.text;
  }
}

TEST(SavedViewsArray, MapsEveryPropertyOperator) {
  const std::pair<std::string_view, PropertyOp> ops[] = {
      {"==", PropertyOp::Equal},          {"!=", PropertyOp::NotEqual},
      {">", PropertyOp::Greater},         {"<", PropertyOp::Less},
      {">=", PropertyOp::GreaterOrEqual}, {"<=", PropertyOp::LessOrEqual},
      {"contains", PropertyOp::Contains},
  };
  for (const auto& [text, op] : ops) {
    const auto result = parse_saved_views_array(one_view(
        "", R"({"kind":"property","key":"k","op":")" + std::string(text) + R"(","value":"v"})"));
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(std::get<FilterProperty>(result->records[0].filters.node).op, op) << text;
  }
}

TEST(FilterConversion, RejectsANodeAtDepth65) {
  // The reader's own limit stops real documents first; the converter still guards itself.
  const auto parsed = json::parse_value(not_chain(1), json::kRecordListGrammar);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(json::convert_filter(parsed->value, kMaxFilterDepth - 2).has_value());
  EXPECT_EQ(json::convert_filter(parsed->value, kMaxFilterDepth - 1).error(),
            RecordListError::TooDeep);
}

TEST(ColorGroupsArray, ConvertsAndRejects) {
  const auto good = parse_color_groups_array(
      R"([{"id":"g","name":"Work","color":"#ff0000","enabled":true,"filter":{"kind":"hasTag","tag":"w"}}])");
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->records.size(), 1u);
  EXPECT_EQ(good->records[0].color, "#ff0000");
  EXPECT_TRUE(good->records[0].enabled);
  EXPECT_EQ(std::get<FilterHasTag>(good->records[0].filter.node).tag, "w");

  using E = RecordListError;
  const std::pair<std::string_view, E> bad[] = {
      {R"([{"id":"g","name":"n","color":"c","filter":{"kind":"all"}}])", E::MissingMember},
      {R"([{"id":"g","name":"n","color":"c","enabled":"true","filter":{"kind":"all"}}])",
       E::InvalidKind},
      {R"([{"id":"g","name":"n","enabled":false,"filter":{"kind":"all"}}])", E::MissingMember},
      {R"([{"id":"g","name":"n","color":"c","enabled":false}])", E::MissingMember},
      {R"([{"id":"g","name":"n","color":"c","enabled":false,"filter":{"kind":"not"}}])",
       E::MissingMember},
      {R"({})", E::InvalidKind},
  };
  for (const auto& [text, error] : bad) {
    const auto result = parse_color_groups_array(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

TEST(PairedExtensionsArray, ConvertsAndRejects) {
  const auto good = parse_paired_extensions_array(
      R"([{"extension_id":"e1","token_value":"s\u00e9cret","revoked":false,"paired_at":-5},)"
      R"({"extension_id":"e2","token_value":"t","revoked":true}])");
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->records.size(), 2u);
  EXPECT_EQ(good->records[0].token_value.view(),
            "s\xc3\xa9"
            "cret");
  EXPECT_EQ(good->records[0].paired_at, -5);
  EXPECT_FALSE(good->records[0].revoked);
  EXPECT_TRUE(good->records[1].revoked);
  EXPECT_FALSE(good->records[1].paired_at.has_value());

  using E = RecordListError;
  const std::pair<std::string_view, E> bad[] = {
      {R"([{"extension_id":"e","revoked":false}])", E::MissingMember},
      {R"([{"extension_id":"e","token_value":7,"revoked":false}])", E::InvalidKind},
      {R"([{"extension_id":"e","token_value":"t"}])", E::MissingMember},
      {R"([{"extension_id":"e","token_value":"t","revoked":false,"paired_at":"now"}])",
       E::InvalidKind},
      {R"([{"extension_id":"e","token_value":"t","revoked":false,"paired_at":1.5}])", E::Syntax},
  };
  for (const auto& [text, error] : bad) {
    const auto result = parse_paired_extensions_array(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

}  // namespace
}  // namespace kova::protocol
