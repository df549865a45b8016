// The stream reader: the same elements as the library's own parser builds,
// byte for byte in their text form, and the limits counted on what the parser
// reads.
#include "xml/stream_reader.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gtest/gtest.h>

namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='bot.localhost' id='x'>";

// Everything a script or the routing can see of an element.
std::string describe(const gloox::Tag& tag) {
  std::string out = tag.xml() + " |" + tag.name() + "|" + tag.prefix() + "|" + tag.xmlns() + "|" + tag.cdata();
  for (const gloox::Tag::Attribute* a : tag.attributes())
    if (a->prefix() != "xmlns") out += " [" + a->prefix() + ":" + a->name() + "=" + a->value() + "]";
  for (const gloox::Tag* child : tag.children()) out += " {" + describe(*child) + "}";
  return out;
}

struct Collector : gloox::TagHandler, StreamHandler {
  std::vector<std::string> seen;
  void handleTag(gloox::Tag* tag) override { seen.push_back(tag ? describe(*tag) : "(end)"); }
  bool handleElement(gloox::Tag* tag, const std::string& xml) override {
    handleTag(tag);
    // The reader's own text form is the library's, byte for byte.
    if (!xml.empty()) {
      EXPECT_EQ(tag->xml(), xml);
    }
    return true;
  }
};

struct Outcome {
  std::vector<std::string> elements;
  bool ok;
  std::string error;
};

Outcome withLibrary(const std::string& stream) {
  Collector collector;
  gloox::Parser parser(&collector);
  std::string copy = stream;
  const bool ok = parser.feed(copy) < 0;
  return {collector.seen, ok, ""};
}

// Read whole, and once more in pieces of `piece` bytes.
Outcome withReader(const std::string& stream, size_t piece = 0) {
  Collector collector;
  StreamReader reader;
  bool ok = true;
  if (piece == 0) {
    ok = reader.feed(stream.data(), stream.size(), collector);
  } else {
    for (size_t i = 0; ok && i < stream.size(); i += piece)
      ok = reader.feed(stream.data() + i, std::min(piece, stream.size() - i), collector);
  }
  return {collector.seen, ok, reader.error()};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every input the library's parser reads without fault gives the same
// elements through the reader, whole and in pieces. The library's parser also
// takes some input that is not XML (names like <'/>, bytes that are not
// UTF-8): the reader ends such a stream at the fault, after the same elements
// as the library up to there. Returns whether the input was compared whole.
bool expectSameAsLibrary(const std::string& stream, const std::string& name) {
  const Outcome library = withLibrary(stream);
  if (!library.ok) return false;
  const Outcome whole = withReader(stream);
  EXPECT_EQ(whole.elements, withReader(stream, 7).elements) << name;
  if (whole.ok && whole.elements == library.elements) return true;
  // Not XML: stopped at the fault, or still waiting for the end of what the
  // library took for an element.
  EXPECT_EQ(std::string::npos, whole.error.find("1 MiB")) << name << ": " << whole.error;
  EXPECT_LE(whole.elements.size(), library.elements.size()) << name;
  for (size_t i = 0; i < whole.elements.size() && i < library.elements.size(); ++i)
    EXPECT_EQ(library.elements[i], whole.elements[i]) << name;
  return false;
}

TEST(StreamReader, BuildsWhatTheLibrarysParserBuilds) {
  const char* shapes[] = {
      "<handshake/>",
      "<message from='a@b/c' to='bot.localhost' type='chat' id=\"1\"><body>hi &amp; &lt;you&gt; &apos;&quot;</body></message>",
      "<message type=''><body xml:lang='en'>en</body><body>plain</body><x xmlns='jabber:x:delay' stamp='1'/></message>",
      "<presence lang='x' xml:lang='de'><status>a\tb</status><x xmlns='http://jabber.org/protocol/muc#user'><item a='1'/></x></presence>",
      "<iq type='get' id='q'><query xmlns='http://jabber.org/protocol/disco#info' node=''/></iq>",
      "<message xmlns:q='urn:q'><q:body q:a='1'>prefixed</q:body><body><![CDATA[<raw> & ]]>text</body></message>",
      "<message><body>&#65;&#x42;&#233;&#x20AC;</body>\n  <thread>t</thread>\n</message>",
      "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/><text xmlns='urn:ietf:params:xml:ns:xmpp-streams' xml:lang=''>gone</text></stream:error>",
      "<message>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</message>",
      "<a><b><c><d/></c></b></a> \n\t <presence/>",
  };
  for (const char* shape : shapes) EXPECT_TRUE(expectSameAsLibrary(kHeader + shape, shape)) << shape;
}

TEST(StreamReader, BuildsWhatTheLibrarysParserBuildsForTheFuzzCorpus) {
  const std::string dir = COMPONENTBOT_FUZZ_CORPUS;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  int compared = 0;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    const std::string stream = kHeader + "<handshake/>" + readFile(dir + "/" + entry->d_name);
    compared += expectSameAsLibrary(stream, entry->d_name);
  }
  closedir(d);
  EXPECT_GT(compared, 20);  // the readable part of the corpus
}

TEST(StreamReader, ReadsWhatTheLibrarysParserRefusesButXmlAllows) {
  // A reference above U+FFFF, and a ">" in an attribute value.
  const Outcome outcome = withReader(kHeader + "<message a='x>y'><body>&#x1F600;</body></message>");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_EQ(2u, outcome.elements.size());
  EXPECT_EQ(0u, outcome.elements[1].find("<message a='x&gt;y'><body>\xf0\x9f\x98\x80</body></message>"));
}

std::string nested(int levels, const char* open = "<a>", const char* close = "</a>") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(StreamReader, EndsTheStreamOnWhatAComponentStreamNeverCarries) {
  const struct {
    std::string input;
    const char* error;
  } cases[] = {
      {nested(256), nullptr},
      {nested(257), "elements nested deeper than 256 levels"},
      {"<m>" + nested(100000, "<?x?><a>") + "</m>", "a processing instruction"},
      {"<?pi x?><m/>", "a processing instruction"},
      {"<m a='\"'>" + nested(100000) + "</m>", "elements nested deeper than 256 levels"},
      {"<m><!-- c --></m>", "a comment"},
      {"<a:b:c/>", "a name with more than one colon"},
      {"<m a:b:c='1'/>", "a name with more than one colon"},
      {"<message><body>" + std::string(2 << 20, 'x'), "more than 1 MiB"},
      {"<message " + std::string(2 << 20, ' '), "more than 1 MiB"},
      {std::string((1 << 20) - 10, ' ') + "<m/>" + std::string((1 << 20) - 10, '\n'), nullptr},
      {"<m/>" + std::string(3 << 20, ' '), "more than 1 MiB"},
      {"text " + std::string(3 << 20, 'x'), "more than 1 MiB"},
      {"<m>&nbsp;</m>", "undefined entity"},
      {"<m>fish & chips</m>", "not well-formed"},
      {"<m>x</n>", "mismatched tag"},
      {"<m>caf\xe9</m>", "not well-formed"},
  };
  for (const auto& c : cases) {
    const std::string label = c.input.substr(0, 40);
    for (size_t piece : {size_t(0), size_t(4096)}) {
      const Outcome outcome = withReader(kHeader + c.input, piece);
      EXPECT_EQ(c.error == nullptr, outcome.ok) << label;
      if (c.error) {
        EXPECT_EQ(0u, outcome.error.find(c.error)) << label << ": " << outcome.error;
      }
    }
  }
  // The document type comes before the stream, where a server would put it.
  const Outcome doctype = withReader("<!DOCTYPE m [<!ENTITY a 'aaaa'>]>" + kHeader);
  EXPECT_FALSE(doctype.ok);
  EXPECT_EQ("a document type declaration", doctype.error);
}

TEST(StreamReader, DeliversElementsOneAtATimeAndStopsWhenAsked) {
  struct StopAfterTwo : StreamHandler {
    int count = 0;
    bool handleElement(gloox::Tag*, const std::string&) override { return ++count < 2; }
  } handler;
  StreamReader reader;
  const std::string stream = kHeader + "<a/><b/><c/>";
  EXPECT_TRUE(reader.feed(stream.data(), stream.size(), handler));
  EXPECT_EQ(2, handler.count);
  // A new stream starts from nothing.
  reader.reset();
  handler.count = -10;
  EXPECT_TRUE(reader.feed(stream.data(), stream.size(), handler));
  EXPECT_EQ(-6, handler.count);
}

}  // namespace
