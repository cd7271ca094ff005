// The trace: its masking of secrets, its line, and that it stays silent when off.
#include "keelbox/trace/trace.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace keelbox::trace {
namespace {

TEST(TraceMasking, AddressesLoseTheirUserPartAndQuerySecrets) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://core.cloud.x.com/v1/license/packages?limit=99",
       "https://core.cloud.x.com/v1/license/packages?limit=99"},
      {"https://user:pa55@index.x.com/simple/", "https://***@index.x.com/simple/"},
      {"https://tok3n@index.x.com/simple/", "https://***@index.x.com/simple/"},
      {"https://a:b@c@host:8443/p?q=1", "https://***@host:8443/p?q=***"},
      {"https://h/p?token=abc&limit=5&sig=zz#frag", "https://h/p?token=***&limit=5&sig=***#frag"},
      {"https://h/p?flag&key=v", "https://h/p?flag&key=***"},
      {"https://h/a@b", "https://h/a@b"},  // an "@" in the path is no user part
      {"no address at all", "no address at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.expected) << c.url;
}

TEST(TraceMasking, EveryAddressInATextAndOnACommandLine) {
  EXPECT_EQ(mask_userinfo("proxy http://u:p@h:1 then https://x:y@z/ and ftp://q@r"),
            "proxy http://***@h:1 then https://***@z/ and ftp://***@r");
  EXPECT_EQ(mask_command_line({"/bin/uv", "pip", "install", "--index-url",
                               "https://__token__:s3cr3t@idx/simple/", "a"}),
            "/bin/uv pip install --index-url https://***@idx/simple/ a");
  EXPECT_EQ(mask_command_line({"uv", "--index-url=https://u:p@idx/s"}),
            "uv --index-url=https://***@idx/s");
}

TEST(TraceMasking, TokenIdsShowAtMostFourCharacters) {
  EXPECT_EQ(short_id("abcdef-123456"), "abcd...");
  EXPECT_EQ(short_id("abcd"), "ab...");
  EXPECT_EQ(short_id(""), "...");
}

TEST(Trace, LinesOnlyAtTheLevelAskedForAndMasked) {
  std::vector<std::string> lines;
  set_for_testing(Level::info, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(enabled(Level::info));
  EXPECT_FALSE(enabled(Level::debug));
  trace(Level::debug, "proxy", "not shown");
  trace(Level::info, "http", "GET https://u:secret@h/ -> 200");
  set_for_testing(Level::off, nullptr);
  EXPECT_FALSE(enabled(Level::info));
  trace(Level::info, "http", "not shown either");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[ *\d+\.\d{3}s\] http: GET https://\*\*\*@h/ -> 200\n)")))
      << lines[0];
}

}  // namespace
}  // namespace keelbox::trace
