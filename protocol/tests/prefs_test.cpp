#include "kova/protocol/prefs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "kova/common/byte_cursor.hpp"

namespace kova::protocol {
namespace {

using Strings = PrefsView::Strings;

std::expected<PrefsView, EnvelopeError> decode_body(std::string_view body) {
  const std::string text = "{" + std::string(body) + "}";
  return prefs::canonical_json_decode(common::as_bytes(text));
}

constexpr std::string_view kValidView =
    R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"all"}})";

TEST(PrefsDecode, RejectsMalformedDocumentsWithCodeSeven) {
  const std::pair<const char*, std::string> cases[] = {
      {"no screen_capture_protection", R"("deliberate_folders":["a"])"},
      {"empty body", ""},
      {"screen_capture_protection not a boolean", R"("screen_capture_protection":1)"},
      {"screen_capture_protection followed by junk", R"("screen_capture_protection":truex)"},
      {"screen_capture_protection before its own marker only",
       R"("screen_capture_protection" :true)"},
      {"space after a colon", R"("deliberate_folders": ["a"],"screen_capture_protection":false)"},
      {"list with a number", R"("deliberate_folders":["a",1],"screen_capture_protection":false)"},
      {"list with a trailing comma",
       R"("deliberate_folders":["a",],"screen_capture_protection":false)"},
      {"mode A number without comma", R"("auto_lock_seconds":5"screen_capture_protection":false)"},
      {"mode A number followed by a space",
       R"("auto_lock_seconds":5 ,"screen_capture_protection":false)"},
      {"mode A list without comma", R"("ai_excluded_folders":[]"screen_capture_protection":false)"},
      {"mode B boolean without comma",
       R"("auto_tag_enabled":true"screen_capture_protection":false)"},
      {"body ends with a mode B boolean",
       R"("screen_capture_protection":false,"auto_tag_enabled":true)"},
      {"u32 of 2^32", R"("auto_lock_seconds":4294967296,"screen_capture_protection":false)"},
      {"u32 with a sign", R"("chat_history_budget":-1,"screen_capture_protection":false)"},
      {"u64 overflow",
       R"("last_backup_at":18446744073709551616,"screen_capture_protection":false)"},
      {"string where a boolean belongs",
       R"("cli_enabled":"true","screen_capture_protection":false)"},
      {"number where a string belongs", R"("label":5,"screen_capture_protection":false)"},
      {"surrogate escape", R"("daily_folder":"\ud800","screen_capture_protection":false)"},
      {"surrogate in the secret",
       R"("ai_provider_key":"\uDFFF","screen_capture_protection":false)"},
      {"invalid UTF-8", "\"icon\":\"\xed\xa0\x80\",\"screen_capture_protection\":false"},
      {"unknown escape", R"("icon":"\q","screen_capture_protection":false)"},
      {"map value not a string", R"("device_names":{"a":1},"screen_capture_protection":false)"},
      {"map of u64 with a string", R"("field_clocks":{"a":"1"},"screen_capture_protection":false)"},
      {"map of u64 with a fraction", R"("field_clocks":{"a":1.5},"screen_capture_protection":false)"},
      {"space inside a map", R"("device_names":{"a": "b"},"screen_capture_protection":false)"},
      {"map of lists nested deeper", R"("keymap":{"k":[["a"]]},"screen_capture_protection":false)"},
      {"editor layout out of order",
       R"("editor_layout":{"left_width":1,"left_collapsed":true,"right_collapsed":false,"right_width":2},)"
       R"("screen_capture_protection":false)"},
      {"editor layout width of 2^32",
       R"("editor_layout":{"left_collapsed":true,"left_width":4294967296,"right_collapsed":false,)"
       R"("right_width":2},"screen_capture_protection":false)"},
      {"saved_views as an object", R"("saved_views":{},"screen_capture_protection":false)"},
      {"saved view with a fraction",
       R"("saved_views":[{"id":"v","name":"n","view_type":"list","card_size":1.5,"filters":{"kind":"all"}}],)"
       R"("screen_capture_protection":false)"},
      {"record list running past the body",
       R"("screen_capture_protection":false,"color_groups":[)"},
      {"view_order as a string", R"("screen_capture_protection":false,"view_order":"a")"},
      {"spell_languages unterminated",
       R"("screen_capture_protection":false,"spell_languages":["en")"},
      {"screen_capture_protection only inside a record list already passed",
       std::string(R"("saved_views":[)") +
           R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"all"},"screen_capture_protection":true,"x":1}])"},
      {"nested screen_capture_protection followed by a brace",
       R"("zzz":{"screen_capture_protection":true})"},
  };
  for (const auto& [label, body] : cases) {
    const auto result = decode_body(body);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error(), EnvelopeError::Malformed) << label;
  }
  for (const std::string_view text : {"", "{", "}", "[]", "{\"screen_capture_protection\":true} ",
                                      " {\"screen_capture_protection\":true}"}) {
    EXPECT_FALSE(prefs::canonical_json_decode(common::as_bytes(text)).has_value()) << text;
  }
}

struct AcceptedCase {
  const char* label;
  std::string body;
  std::function<void(const PrefsView&)> check;
};

TEST(PrefsDecode, FindsMembersByTheirModes) {
  const AcceptedCase cases[] = {
      {"two folders and nothing else",
       R"("deliberate_folders":["Work/Projects","Archive"],"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.deliberate_folders, (Strings{"Work/Projects", "Archive"}));
         EXPECT_FALSE(v.screen_capture_protection);
         EXPECT_FALSE(v.active_workspace.has_value());
         EXPECT_FALSE(v.auto_tag_enabled.has_value());
         EXPECT_FALSE(v.ribbon_items.has_value());
         EXPECT_FALSE(v.theme.has_value());
         EXPECT_FALSE(v.spell_enabled.has_value());
         EXPECT_TRUE(v.show_note_timestamps && v.show_task_marker && v.transcription_enabled);
         EXPECT_TRUE(v.saved_views.empty() && v.device_names.empty());
       }},
      {"mode A members in order",
       R"("active_workspace":"w","ai_enabled":true,"auto_lock_seconds":4294967295,)"
       R"("screen_capture_protection":true)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.active_workspace, "w");
         EXPECT_EQ(v.ai_enabled, true);
         EXPECT_EQ(v.auto_lock_seconds, 4294967295u);
         EXPECT_TRUE(v.screen_capture_protection);
       }},
      {"mode A member out of order is not seen",
       R"("ai_enabled":false,"active_workspace":"w","screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.ai_enabled, false);
         EXPECT_FALSE(v.active_workspace.has_value());
       }},
      {"mode A member after an unknown member is not seen",
       R"("zzz":1,"active_workspace":"w","screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_FALSE(v.active_workspace.has_value()); }},
      {"space before a colon hides the member",
       R"("deliberate_folders" :["a"],"screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_TRUE(v.deliberate_folders.empty()); }},
      {"mode B key only inside a nested value is absent",
       R"("device_names":{"deliberate_folders":"x"},"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_TRUE(v.deliberate_folders.empty());
         EXPECT_EQ(v.device_names.at("deliberate_folders"), "x");
       }},
      {"mode B search steps over escaped quotes in strings",
       R"("unknown":"a\"b[{","deliberate_folders":["f"],"screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_EQ(v.deliberate_folders, Strings{"f"}); }},
      {"mode B skips unknown members and nested values",
       R"("aaa":{"x":[1,{"deliberate_folders":[]}]},"bar_items_order":["b"],"zzz":[[]],)"
       R"("deliberate_folders":["f"],"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.bar_items_order, Strings{"b"});
         EXPECT_EQ(v.deliberate_folders, Strings{"f"});
       }},
      {"deliberate_folders after saved_views is found and saved_views is then missed",
       R"("saved_views":{},"deliberate_folders":["a"],"favorites":["x"],"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.deliberate_folders, Strings{"a"});
         EXPECT_TRUE(v.saved_views.empty());
         EXPECT_EQ(v.favorites, Strings{"x"});
       }},
      {"a member searched before its predecessor is missed",
       R"("favorites":["x"],"deliberate_folders":["a"],"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.deliberate_folders, Strings{"a"});
         EXPECT_TRUE(v.favorites.empty());
       }},
      {"mode B search stops at a top-level member that is not JSON",
       R"("zzz":1.5,"deliberate_folders":["a"],"screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_TRUE(v.deliberate_folders.empty()); }},
      {"mode B search steps over white space between members",
       R"("zzz" : [ 1 ] , "deliberate_folders":["a"],"screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_EQ(v.deliberate_folders, Strings{"a"}); }},
      {"mode B list needs nothing after it",
       R"("deliberate_folders":["a"]"screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_EQ(v.deliberate_folders, Strings{"a"}); }},
      {"record lists allow white space inside",
       std::string(R"("color_groups":[ {"id" : "g" , "name":"n","color":"c","enabled":true,)") +
           R"( "filter":{ "kind" : "all" } } ],"saved_views":[)" + std::string(kValidView) +
           R"(],"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.color_groups.size(), 1u);
         EXPECT_EQ(v.saved_views.size(), 1u);
       }},
      {"mode C and D markers are found inside nested values",
       R"("saved_views":[],"zzz":{"a":[{"screen_capture_protection":true,"theme":"dark",)"
       R"("show_task_marker":false}]})",
       [](const PrefsView& v) {
         EXPECT_TRUE(v.screen_capture_protection);
         EXPECT_EQ(v.theme, Theme::Dark);
         EXPECT_FALSE(v.show_task_marker);
       }},
      {"mode D members before screen_capture_protection are not seen",
       R"("timezone":"UTC","theme":"light","screen_capture_protection":false,"time_format":"24h")",
       [](const PrefsView& v) {
         EXPECT_FALSE(v.timezone.has_value());
         EXPECT_FALSE(v.theme.has_value());
         EXPECT_EQ(v.time_format, "24h");
       }},
      {"mode D first occurrence wins, in any order",
       R"("screen_capture_protection":false,"x":{"startup_open":"a"},"startup_open_note":"n",)"
       R"("startup_open":"b","theme":"amoled","spell_enabled":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.startup_open, "a");
         EXPECT_EQ(v.startup_open_note, "n");
         EXPECT_EQ(v.theme, Theme::Amoled);
         EXPECT_EQ(v.spell_enabled, false);
       }},
      {"unreadable mode D values count as absent",
       R"("screen_capture_protection":false,"show_task_marker":"no","show_note_timestamps":1,)"
       R"("spell_enabled":null,"theme":"blue","time_format":12,"timezone":"\ud800")",
       [](const PrefsView& v) {
         EXPECT_TRUE(v.show_task_marker);
         EXPECT_TRUE(v.show_note_timestamps);
         EXPECT_FALSE(v.spell_enabled.has_value());
         EXPECT_FALSE(v.theme.has_value());
         EXPECT_FALSE(v.time_format.has_value());
         EXPECT_FALSE(v.timezone.has_value());
       }},
      {"mode D lists",
       R"("screen_capture_protection":false,"view_order":["b","a"],"spell_languages":[])",
       [](const PrefsView& v) {
         EXPECT_EQ(v.view_order, (Strings{"b", "a"}));
         EXPECT_TRUE(v.spell_languages.empty());
       }},
      {"map numbers may carry leading zeros, and a repeated key keeps its last value",
       R"("field_clocks":{"a":007,"b":1,"a":8},"screen_capture_protection":false)",
       [](const PrefsView& v) {
         EXPECT_EQ(v.field_clocks, (decltype(v.field_clocks){{"a", 8}, {"b", 1}}));
       }},
      {"escapes in strings", R"("daily_folder":"caf\u00e9\n\/","screen_capture_protection":false)",
       [](const PrefsView& v) { EXPECT_EQ(v.daily_folder, "caf\xc3\xa9\n/"); }},
  };
  for (const auto& c : cases) {
    const auto result = decode_body(c.body);
    ASSERT_TRUE(result.has_value()) << c.label;
    SCOPED_TRACE(c.label);
    c.check(*result);
  }
}

// The top-level walk reads nested values with a depth limit: a document
// nested far deeper than any real one ends the search instead of the stack.
TEST(PrefsDecode, DeepNestingEndsTheMemberSearch) {
  const std::string deep(1'000'000, '[');
  const auto result = decode_body(R"("aaa":)" + deep + R"(,"deliberate_folders":["a"],)" +
                                  R"("screen_capture_protection":false)");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->deliberate_folders.empty());
}

std::string canonical_body() {
  return
      std::string(
          R"("active_workspace":"main","ai_enabled":false,"ai_excluded_folders":["private"],)") +
      R"("ai_provider":"p","ai_provider_consent":"yes","ai_provider_key":"k\u0065y","ai_provider_model":"m",)"
      R"("archive_disabled":false,"archived_folders":[],"attachment_compression_enabled":true,)"
      R"("attachment_ocr_enabled":false,"auto_lock_seconds":300,"auto_tag_enabled":true,)"
      R"("bar_items_order":["a","b"],"chat_history_budget":0,"cli_enabled":false,)"
      R"("color_groups":[{"id":"g","name":"G","color":"red","enabled":false,"filter":{"kind":"search","query":"q"}}],)"
      R"("deliberate_folders":["Empty","Nested/Deep"],"device_names":{"d1":"Laptop","d1":"Phone"},)"
      R"("editor_layout":{"left_collapsed":true,"left_width":240,"right_collapsed":false,"right_width":320},)"
      R"("field_clocks":{"theme":18446744073709551615,"label":0},"item_order":{"":["x","y"],"f":[]},)"
      R"("keymap":{},"last_backup_at":1700000000000,)"
      R"("paired_extensions":[{"extension_id":"e","token_value":"tok","revoked":false,"paired_at":12}],)"
      R"("reminder_horizon_days":7,"ribbon_items":[],)"
      R"("saved_views":[)" +
      std::string(kValidView) +
      R"(],)"
      R"("screen_capture_protection":true,"show_note_timestamps":false,"theme":"light",)"
      R"("transcription_enabled":false,"view_order":["v"])";
}

TEST(PrefsDecode, DecodesEveryValueKindOfACanonicalDocument) {
  const auto result = decode_body(canonical_body());
  ASSERT_TRUE(result.has_value());
  const PrefsView& v = *result;
  EXPECT_EQ(v.active_workspace, "main");
  EXPECT_EQ(v.ai_excluded_folders, Strings{"private"});
  ASSERT_TRUE(v.ai_provider_key.has_value());
  EXPECT_EQ(v.ai_provider_key->view(), "key");
  EXPECT_EQ(v.ai_provider_model, "m");
  EXPECT_EQ(v.attachment_compression_enabled, true);
  EXPECT_EQ(v.auto_lock_seconds, 300u);
  EXPECT_EQ(v.auto_tag_enabled, true);
  EXPECT_EQ(v.chat_history_budget, 0u);
  ASSERT_EQ(v.color_groups.size(), 1u);
  EXPECT_EQ(v.color_groups[0].color, "red");
  EXPECT_EQ(v.deliberate_folders, (Strings{"Empty", "Nested/Deep"}));
  EXPECT_EQ(v.device_names, (decltype(v.device_names){{"d1", "Phone"}}));
  ASSERT_TRUE(v.editor_layout.has_value());
  EXPECT_TRUE(v.editor_layout->left_collapsed);
  EXPECT_EQ(v.editor_layout->left_width, 240u);
  EXPECT_FALSE(v.editor_layout->right_collapsed);
  EXPECT_EQ(v.editor_layout->right_width, 320u);
  EXPECT_EQ(v.field_clocks.at("theme"), UINT64_MAX);
  EXPECT_EQ(v.item_order.at(""), (Strings{"x", "y"}));
  EXPECT_TRUE(v.item_order.at("f").empty());
  EXPECT_TRUE(v.keymap.empty());
  EXPECT_EQ(v.last_backup_at, 1700000000000u);
  ASSERT_EQ(v.paired_extensions.size(), 1u);
  EXPECT_EQ(v.paired_extensions[0].token_value.view(), "tok");
  EXPECT_EQ(v.reminder_horizon_days, 7u);
  ASSERT_TRUE(v.ribbon_items.has_value());
  EXPECT_TRUE(v.ribbon_items->empty());
  EXPECT_EQ(v.saved_views.size(), 1u);
  EXPECT_TRUE(v.screen_capture_protection);
  EXPECT_FALSE(v.show_note_timestamps);
  EXPECT_TRUE(v.show_task_marker);
  EXPECT_FALSE(v.transcription_enabled);
  EXPECT_EQ(v.theme, Theme::Light);
  EXPECT_EQ(v.view_order, Strings{"v"});
}

// Damaged documents must fail or decode, never read out of bounds or throw.
TEST(PrefsDecode, SurvivesEverySingleByteChangeAndTruncation) {
  const std::string body = canonical_body();
  for (std::size_t i = 0; i < body.size(); ++i) {
    for (const char replacement : {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'x', ' ', '\0'}) {
      std::string damaged = body;
      damaged[i] = replacement;
      EXPECT_NO_THROW((void)decode_body(damaged)) << i;
    }
    EXPECT_NO_THROW((void)decode_body(std::string_view(body).substr(0, i))) << i;
  }
}

}  // namespace
}  // namespace kova::protocol
