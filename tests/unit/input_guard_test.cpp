/*
 * Feeds streams to InputGuard and checks how many bytes it lets through before it refuses one.
 * Each stream goes through stopsAt(), which scans it whole and byte by byte, since the network may
 * cut it anywhere. A stream that passes gives its own size.
 */
#include "connection/input_guard.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='x'>";

// Where the guard stops the stream, fed all at once and byte by byte.
size_t stopsAt(const std::string& stream) {
  // A guard keeps its state between scans, so each way of feeding needs one of its own.
  InputGuard whole;
  const size_t at = whole.scan(stream.data(), stream.size());
  InputGuard bytes;
  size_t i = 0;
  while (i < stream.size() && bytes.scan(stream.data() + i, 1) == 1) ++i;
  EXPECT_EQ(at, i);
  return at;
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<a>";
  for (int i = 0; i < levels; ++i) s += "</a>";
  return s;
}

// The 2000000 spaces lie between stanzas and count towards no element; the last message stays 68
// bytes short of 1 MiB.
TEST(InputGuard, PassesWellFormedStanzasOfEveryShape) {
  const std::string stream =
      kHeader + "<message a='/>' b=\"<\"><body>x &lt; y</body></message> \n\t "
      "<presence/><presence type='a'/><!-- a <comment> --><iq><![CDATA[<<<<a><b><c>]]></iq>"
      "<message><?pi <x>?><x xmlns='jabber:x:delay'/></message>" +
      nested(256) + std::string(2000000, ' ') + "<message><body>" + std::string((1 << 20) - 100, 'x') +
      "</body></message></stream:stream>";
  EXPECT_EQ(stream.size(), stopsAt(stream));
}

TEST(InputGuard, StopsAtTheByteThatBreaksALimit) {
  const std::string deep = kHeader + nested(257);
  // 256 opening tags of 3 bytes pass, then two bytes of the next; the byte that would complete
  // level 257 is refused.
  EXPECT_EQ(kHeader.size() + 256 * 3 + 2, stopsAt(deep));

  const std::string big = kHeader + "<message><body>" + std::string(2 << 20, 'x');
  EXPECT_EQ(kHeader.size() + (1 << 20), stopsAt(big));

  InputGuard guard;
  guard.scan(big.data(), big.size());
  EXPECT_STREQ("an element larger than 1 MiB", guard.violation());

  const std::string references = kHeader + "<m a='&lt;&#x10FFFF;&quot;'>&amp;&#65;&apos;</m>";
  EXPECT_EQ(references.size(), stopsAt(references));
  // For these, stopping anywhere before the end is enough; the exact byte is left open.
  for (const char* bad : {"<m>&amp</m>", "<m>a & b</m>", "<m a='&'/>", "<m>&;</m>", "<m>&#x0000000041;</m>"}) {
    const std::string stream = kHeader + bad;
    EXPECT_GT(stream.size(), stopsAt(stream)) << bad;
  }
}

}  // namespace
