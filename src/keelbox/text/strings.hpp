#pragma once
// Small text helpers shared across the tool.
#include <string>
#include <string_view>

namespace keelbox {

// `text` without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, form feed, vertical tab).
std::string_view trim_ascii(std::string_view text);

// `text` (UTF-8) without leading and trailing white space as Python's
// str.strip() counts it: every Unicode White_Space character and the ASCII
// separators 0x1C to 0x1F. Invalid UTF-8 is kept as it is.
std::string trim_unicode(std::string_view text);

// Full Unicode lower-casing of UTF-8 text, as Python's str.lower() does (no
// locale rules; a final capital sigma becomes a final small sigma).
std::string unicode_lower(std::string_view text);

// Full Unicode upper-casing of UTF-8 text without locale rules ("ß" becomes
// "SS"); invalid UTF-8 is kept as it is.
std::string unicode_upper(std::string_view text);

// Each run of cased letters (the Unicode Cased property) title-cased: its
// first letter titlecased, the rest lower-cased (a final capital sigma to the
// final form). Every other character ends the run and is kept, so "3D" stays
// "3D". Done character by character rather than with word-based titlecasing.
std::string title_case_runs(std::string_view text);

// Every occurrence of `from` (non-overlapping, left to right) replaced by
// `to`; the replacements are not searched again. An empty `from` changes
// nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The items (strings or string views) with `separator` between them.
template <class Items>
std::string join(const Items& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// Equal apart from the letter case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// `text` with the credentials of every URL in it masked, as pip shows them:
// "https://user:pass@host/..." reads "https://user:****@host/...", and a user
// part without a password ("https://token@host/...") reads
// "https://****@host/...". A URL is a scheme, "://", and an authority that
// ends at the first "/", "?", "#", white space or the end of the text; its
// user part is what comes before the authority's last "@". Everything else
// stays byte for byte.
std::string mask_url_credentials(std::string_view text);

}  // namespace keelbox
