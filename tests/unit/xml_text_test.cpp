#include "xml/xml_text.h"

#include <gtest/gtest.h>

namespace {

TEST(XmlText, KeepsValidTextAndMendsTheRest) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string input, output;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x7f", "\x7f"},                         // allowed by XML 1.0
      {"caf\xe9", "caf" + r},                    // Latin-1
      {"a\x01" "b\x1f", "a" + r + "b" + r},      // C0 controls
      {"\xed\xa0\x80", r + r + r},               // a surrogate: no valid prefix
      {"\xef\xbf\xbe\xef\xbf\xbf", r + r},       // U+FFFE, U+FFFF
      {"\xef\xbf\xbd", r},                       // U+FFFD itself stays
      {"\xc0\xaf", r + r},                       // overlong
      {"\xe2\x82", r},                           // truncated at the end
      {"\xe2\x82x", r + "x"},                    // truncated in the middle
      {"\xf4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xf0\x9f\x98", r},
      {"\x80\xbf", r + r},                       // stray continuations
      {"\xff", r},
  };
  for (const auto& c : cases) EXPECT_EQ(c.output, xmlText(c.input)) << c.input;
}

}  // namespace
