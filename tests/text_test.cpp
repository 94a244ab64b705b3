// The shared text helpers: the one UTF-8 encoder at the edges of each encoded length, checked
// byte for byte and against the decoder.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace belvanto {
namespace {

// Checks append_utf8 at the first and last code point of each encoded length from one to four
// bytes, byte for byte, and checks that is_valid_utf8 accepts the result and utf8_to_u32 turns it
// back into the code point; it also checks which prefix url_scheme takes as the scheme. EncodeCase
// pairs a code point with the exact bytes it must encode to.
struct EncodeCase {
  char32_t code_point;
  std::string bytes;
};

// Starting from "a" checks that append_utf8 appends rather than overwrites, and that decoding
// gives 'a' followed by the code point.
TEST(AppendUtf8, EncodesEachLengthAtItsEdgesAndDecodesBack) {
  // The NUL case is built with std::string(1, '\0') because a string literal would stop at the NUL
  // and give an empty string.
  const EncodeCase cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {U'ü', "\xC3\xBC"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {U'–', "\xE2\x80\x93"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The code point is cast so the trace prints it as a number.
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    std::string out = "a";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "a" + c.bytes);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(utf8_to_u32(out), std::u32string({U'a', c.code_point}));
  }
}

// The scheme is the text before the first colon only when it starts with a letter and holds only
// letters, digits, '+', '.' and '-'; its case is kept. Anything else, such as a leading digit, a
// blank, a slash or an empty prefix, gives an empty scheme.
TEST(UrlScheme, IsWhatStandsBeforeTheFirstColonWhenWellFormed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://m1.belvanto-shell.invalid/", "https"},
      {"mailto:buero@example.test", "mailto"},
      {"MailTo:buero@example.test", "MailTo"},
      {"web+belvanto:x", "web+belvanto"},
      {"coap.tcp-1:x", "coap.tcp-1"},
      {"data:text/html,a:b", "data"},
      {"/pfad:mit:doppelpunkt", ""},
      {"1http://x", ""},
      {":leer", ""},
      {"ohne-doppelpunkt", ""},
      {"java script:alert(1)", ""},
      {"", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
}

}  // namespace
}  // namespace belvanto
