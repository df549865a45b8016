#include "xml/xml_text.h"

#include <random>
#include <string>
#include <vector>

#include <gloox/util.h>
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

// Our escaping reads sixteen bytes at a time, which is much faster than the
// library's on long plain text; it must write exactly what the library
// writes, whatever the bytes and wherever the reserved characters fall.
TEST(AppendEscaped, WritesWhatTheLibraryWrites) {
  std::vector<std::string> inputs = {"", "plain", "a & b < c > d 'e' \"f\"", "&&&&&&&&&<<<<<<<<<", "caf\xc3\xa9 \xff\x01\t"};
  for (int c = 0; c < 256; ++c) inputs.push_back(std::string(1, static_cast<char>(c)) + "0123456789abcdef");
  std::mt19937 random(7);
  const char kPool[] = "&<>'\"\t\n\x01\x7f\x80\xc3\xa9\xff abcdefgh";
  // Long enough for several blocks, with the special bytes in every place
  // of a block and at its edges.
  for (size_t at = 0; at < 48; ++at) {
    for (char special : {'&', '<', '>', '\'', '"', '\t', '\n', '\r', '\x01', '\x7f', '\x80', '\xc3', '\xff'}) {
      std::string s(48, 'y');
      s[at] = special;
      inputs.push_back(s);
    }
  }
  for (int i = 0; i < 4000; ++i) {
    std::string s(random() % (i % 2 ? 40 : 200), ' ');
    for (char& c : s) c = random() % 4 ? 'x' : kPool[random() % (sizeof kPool - 1)];
    inputs.push_back(s);
  }
  for (const std::string& input : inputs) {
    std::string ours = "<", library = "<";
    appendEscaped(ours, input);
    gloox::util::appendEscaped(library, input);
    EXPECT_EQ(library, ours) << input;
    // Escaping with mending is mending, then escaping.
    std::string mended = "<", expected = "<";
    appendEscapedXmlText(mended, input);
    gloox::util::appendEscaped(expected, xmlText(input));
    EXPECT_EQ(expected, mended) << input;
  }
}

}  // namespace
