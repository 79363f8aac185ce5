#include "kova/decrypt/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kova::decrypt {
namespace {

struct ParseCase {
  std::vector<std::string_view> argv;
  // Either an error text or the expected fields.
  std::string error;
  std::string source, out;
  bool help = false, recovery = false, history = false, yes = false, salvage = false;
};

TEST(Parse, Table) {
  const std::vector<ParseCase> cases = {
      {{}, "expected <vault-or-backup> and <out-dir>, got 0 argument(s)"},
      {{"v"}, "expected <vault-or-backup> and <out-dir>, got 1 argument(s)"},
      {{"a", "b", "c"}, "expected <vault-or-backup> and <out-dir>, got 3 argument(s)"},
      {{"--yes", "--history", "--recovery"},
       "expected <vault-or-backup> and <out-dir>, got 0 argument(s)"},
      {{"--yes", "v", "--yes", "o"}, "", "v", "o", false, false, false, true},
      {{"--history", "v", "o", "--recovery"}, "", "v", "o", false, true, true, false},
      {{"v", "--salvage", "o"}, "", "v", "o", false, false, false, false, true},
      {{"--Yes", "v", "o"}, "unknown option \"--Yes\""},
      {{"--salvage=1", "v", "o"}, "unknown option \"--salvage=1\""},
      {{"v", "o", "--yes=1"}, "unknown option \"--yes=1\""},
      {{"--", "v", "o"}, "unknown option \"--\""},
      {{"--help", "--bogus"}, "unknown option \"--bogus\""},
      {{"-h", "v"}, "", "", "", true},
      {{"--help", "v", "o", "--recovery"}, "", "", "", true, true},
      {{"-x", "o"}, "", "-x", "o"},
      {{"-", "o"}, "", "-", "o"},
      {{"", "o"}, "", "", "o"},
      {{"-hx", "o"}, "", "-hx", "o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const auto r = parse(c.argv);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->vault_or_backup, c.source);
    EXPECT_EQ(r->out_dir, c.out);
    EXPECT_EQ(r->help, c.help);
    EXPECT_EQ(r->recovery, c.recovery);
    EXPECT_EQ(r->history, c.history);
    EXPECT_EQ(r->yes, c.yes);
    EXPECT_EQ(r->salvage, c.salvage);
  }
}

TEST(Parse, QuotesUnknownOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--a\"b", R"("--a\"b")"},
      {"--a\\b", R"("--a\\b")"},
      {std::string("--a\0b", 5), R"("--a\0b")"},
      {"--a\tb\rc\nd", R"("--a\tb\rc\nd")"},
      {"--a\x1b[0m", R"("--a\u{1b}[0m")"},
      {"--a\x7f", R"("--a\u{7f}")"},
      {"--a\u200bb", R"("--a\u{200b}b")"},
      {"--é✓", "\"--é✓\""},
      {"--it's", "\"--it's\""},
  };
  for (const auto& [arg, quoted] : cases) {
    const std::string_view argv[] = {arg};
    const auto r = parse(argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown option " + quoted);
  }
}

}  // namespace
}  // namespace kova::decrypt
