#include "keelbox/text/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace keelbox {
namespace {

TEST(Strings, TrimUnicodeStripsWhatPythonStrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  numpy \t\r\n", "numpy"},
      {"\xC2\xA0pkg\xE3\x80\x80", "pkg"},  // no-break space, ideographic space
      {"\x1c\x1d pkg \x1e\x1f", "pkg"},    // the ASCII separators count as space
      {"a b", "a b"},                      // inner space kept
      {" \xFF ", "\xFF"},                  // invalid UTF-8 is kept as it is
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},    // zero-width space is not white space
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
}

TEST(Strings, ValidUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xBCn\xC3\xAF \xE2\x9C\x93 \xF0\x9F\x98\x80", true},
      {std::string("nul\0inside", 11), true},
      {"\xFF", false},
      {"a\xC3", false},             // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& [in, valid] : cases) EXPECT_EQ(is_valid_utf8(in), valid) << in;
}

TEST(Strings, LowerAndCompare) {
  EXPECT_EQ(unicode_lower("ZVK_\xC3\x84RGER"), "zvk_\xC3\xA4rger");
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(unicode_lower(""), "");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // one code point becomes two, root rules
  EXPECT_EQ(unicode_lower("A\xFF"
                          "B\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");  // ill-formed: U+FFFD
  EXPECT_EQ(ascii_lower("Version: \xC3\x84"), "version: \xC3\x84");
  EXPECT_TRUE(iequals_ascii("Content-Length", "content-length"));
  EXPECT_FALSE(iequals_ascii("Location", "Locations"));
  EXPECT_EQ(trim_ascii("\t 303 See Other\r\n"), "303 See Other");
}

TEST(Strings, UrlCredentialsAreMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pass@host/simple/", "https://user:****@host/simple/"},
      {"https://token@host/simple/", "https://****@host/simple/"},
      {"https://user:@host", "https://user:****@host"},
      {"https://u:p@ss@host:8443?x=1", "https://u:****@host:8443?x=1"},  // the last "@" ends it
      {"https://host/simple/?a=b@c", "https://host/simple/?a=b@c"},      // "@" after the host
      {"('pip', '--index-url', 'https://u:s3cret@pip.example/simple/')",
       "('pip', '--index-url', 'https://u:****@pip.example/simple/')"},
      {"404 Client Error: Not Found for url: https://t@h/x and http://a:b@c",
       "404 Client Error: Not Found for url: https://****@h/x and http://a:****@c"},
      {"'https://u:p@host')",
       "'https://u:****@host')"},  // no path: the quote is not the host's end
      {"mail me@host, see ://x@y", "mail me@host, see ://x@y"},  // no scheme, no URL
      {"git+https://u:p@h/r.git", "git+https://u:****@h/r.git"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url_credentials(in), out) << in;
}

TEST(Strings, UpperAndTitleCaseRuns) {
  const std::vector<std::pair<std::string, std::string>> upper = {
      {"zvk-stra\xC3\x9F"
       "e",
       "ZVK-STRASSE"},  // sharp s becomes two letters
      {"ijk", "IJK"},   // no Turkish dotted capital I
      {"a\xFF"
       "b",
       "A\xFF"
       "B"},  // an invalid byte is kept
      {"\xEF\xAC\x80 \xC5\x89",
       "FF \xCA\xBC"
       "N"},                                     // ligature ff, n preceded by apostrophe
      {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},      // alpha with ypogegrammeni: two capitals
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // beyond the BMP (Deseret)
      {"", ""},
  };
  for (const auto& [in, out] : upper) EXPECT_EQ(unicode_upper(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> title = {
      {"ZVK TRACER APP", "Zvk Tracer App"},
      {"3D MESH", "3D Mesh"},                        // a digit ends no run it is not in
      {"X_Y", "X_Y"},                                // an underscore ends a run
      {"\xCE\x9F\xCE\xA3 A", "\xCE\x9F\xCF\x82 A"},  // final sigma
      {"\xC7\x86"
       "A",
       "\xC7\x85"
       "a"},  // dz digraph titlecased, not upper-cased
      {"\xC3\x9F"
       "A",
       "Ss"
       "a"},                                             // sharp s titlecased to two letters
      {"\xE1\xBE\xB3\xCE\xA3", "\xE1\xBE\xBC\xCF\x82"},  // alpha with prosgegrammeni, final sigma
      {"A'\xCE\xA3 \xCE\xA3'A",
       "A'\xCE\xA3 \xCE\xA3'A"},  // an apostrophe ends the run: sigma titled
      {"\xCD\x85"
       "A",
       "\xCD\x85"
       "a"},  // a cased combining mark starts a run, unchanged
  };
  for (const auto& [in, out] : title) EXPECT_EQ(title_case_runs(in), out) << in;
}

TEST(Strings, ReplaceAllAndJoin) {
  const struct {
    std::string text, from, to, expected;
  } cases[] = {
      {"ENT_ZVK_FREE", "ENT_", "", "ZVK_FREE"},
      {"aaa", "aa", "b", "ba"},  // non-overlapping, left to right
      {"ab", "a", "aa", "aab"},  // a replacement is not searched again
      {"abc", "", "-", "abc"},   // an empty pattern changes nothing
      {"", "x", "y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, "\n"), "a");
  EXPECT_EQ(join(std::vector<std::string>{}, "\n"), "");
}

}  // namespace
}  // namespace keelbox
