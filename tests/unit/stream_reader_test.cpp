// The stream reader: the same elements as the library's own parser builds,
// byte for byte in their text form, and the limits counted on what the parser
// reads.
#include "xml/stream_reader.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>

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
  for (const gloox::Tag::Attribute* a : tag.attributes()) {
    if (a->prefix() != "xmlns") out += " [" + a->prefix() + ":" + a->name() + "=" + a->value() + "]";
    else out += " <" + a->name() + "=" + tag.xmlns(a->name()) + ">";  // the prefix is known to the element
  }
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
      "<message xmlns:a='urn:a' xmlns='jabber:client' xmlns:b='urn:b' b:t='1'><a:x b:y='1'/><b:z xmlns:b='urn:c'/></message>",
      "<stream:features xmlns:x='urn:x'><x:y stream:z='1'/></stream:features>",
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

// Where the library changes an element as it builds it (input no server
// sends: not namespace-well-formed), the text form is still the element's.
TEST(StreamReader, WritesTheTextFormOfTheElementAsBuilt) {
  const Outcome outcome =
      withReader(kHeader + "<m p:xmlns='1' a='&amp;' xmlns='x'><c/></m><m a:='1' b='2'><:c :d='3'>t</:c></m>");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_EQ(3u, outcome.elements.size());  // the collector compares each text form with the element's
  EXPECT_EQ(0u, outcome.elements[1].find("<m xmlns='x' a='&amp;' xmlns='x'><c/></m> ")) << outcome.elements[1];
  EXPECT_EQ(0u, outcome.elements[2].find("<m b='2'><c d='3'>t</c></m> ")) << outcome.elements[2];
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
      // The header again: what follows would be its children, never stanzas.
      {"<stream:stream xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams' "
       "from='bot.localhost' id='y'><handshake/>",
       "a second stream header"},
      {"<stream:stream/>", "a second stream header"},
      {"<stream xmlns='http://etherx.jabber.org/streams'><handshake/>", "a second stream header"},
      {"<s:stream xmlns:s='http://etherx.jabber.org/streams'/>", "a second stream header"},
      {"<stream:stream xmlns:stream='urn:other'/>", "a second stream header"},
      {"<stream/><stream:features/><x:stream xmlns:x='urn:x'/><m><stream:stream/></m>", nullptr},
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

// CPU time of this thread for `read()`, the least of three runs.
template <typename Read>
double cpuTime(Read read) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    read();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    least = std::min(least, double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec));
  }
  return least;
}

// The time for reading `stream` after the header; every element must be read.
double readingTime(const std::string& header, const std::string& stream, int elements) {
  struct Count : StreamHandler {
    int count = 0;
    bool handleElement(gloox::Tag*, const std::string&) override { return ++count, true; }
  };
  return cpuTime([&] {
    Count counter;
    StreamReader reader;
    EXPECT_TRUE(reader.feed(header.data(), header.size(), counter)) << reader.error();
    EXPECT_TRUE(reader.feed(stream.data(), stream.size(), counter)) << reader.error();
    EXPECT_EQ(1 + elements, counter.count);
  });
}

// The time for readElements() on `text`, which must be read.
double scriptReadingTime(const std::string& text) {
  return cpuTime([&] {
    std::vector<std::unique_ptr<gloox::Tag>> elements;
    std::string error;
    EXPECT_TRUE(readElements(text, elements, error)) << error;
  });
}

// `count` attributes, each `form` with N in place of '#'.
std::string attributes(const std::string& form, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += ' ';
    for (char c : form) list += c == '#' ? std::to_string(i) : std::string(1, c);
  }
  return list;
}

// Prefixes cost what other attributes cost: a quadratic reader would take
// hundreds of times as long for the namespaced cases, so a generous ratio
// against the plain case, measured here, tells the two apart on any machine.
// A reader quadratic in the declarations would take thousands of times as
// long here; the bound leaves room for a loaded machine and the sanitizers.
TEST(StreamReader, ReadsNamespacesInTimeLinearInTheInput) {
  constexpr int kCount = 40000;
  constexpr double kBound = 20;
  const double plain = readingTime(kHeader, "<m" + attributes("a#='urn:#'", kCount) + "/>", 1);
  EXPECT_LT(readingTime(kHeader, "<m" + attributes("xmlns:p#='urn:#'", kCount) + "/>", 1), kBound * plain);
  EXPECT_LT(readingTime(kHeader, "<m" + attributes("p#:a='1'", kCount) + "/>", 1), kBound * plain);

  // Prefixes declared on the stream cost the stanzas after it nothing.
  std::string stanzas;
  int count = 0;
  for (; stanzas.size() < 900000; ++count) stanzas += "<q:x/>";
  const std::string manyPrefixes = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'" +
                                   attributes("xmlns:p#='urn:#'", kCount) + ">";
  EXPECT_LT(readingTime(manyPrefixes, stanzas, count), kBound * readingTime(kHeader, stanzas, count));

  // A script's text, whose namespaces are checked as well.
  const std::string declaredAndUsed =
      "<m" + attributes("xmlns:p#='urn:#'", kCount / 2) + attributes("p#:a='1'", kCount / 2) + "/>";
  EXPECT_LT(scriptReadingTime(declaredAndUsed), kBound * scriptReadingTime("<m" + attributes("a#='urn:#'", kCount) + "/>"));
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

namespace {

// The elements readElements() reads from `text`, each in its text form, or
// "refused: " and the reason.
std::string readAll(const std::string& text) {
  std::vector<std::unique_ptr<gloox::Tag>> elements;
  std::string error;
  if (!readElements(text, elements, error)) return "refused: " + error;
  std::string out;
  for (const auto& element : elements) out += element->xml() + "|";
  return out;
}

TEST(ReadElements, ReadsTheElementsInOrderAndDropsTheTextBetween) {
  EXPECT_EQ("", readAll(""));
  EXPECT_EQ("", readAll(" text "));
  EXPECT_EQ("<a x='1'/>|<b><c>t</c></b>|", readAll(" <a x='1'/>text<b><c>t</c></b>\n"));
}

TEST(ReadElements, PositionsInARefusalCountFromTheText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"<message to='a@b'>", "mismatched tag at line 1, column 20"},  // the wrapper's end tag
      {"<message><b>x</c></message>", "mismatched tag at line 1, column 15"},
      {"<a/>\n<b>x</c>", "mismatched tag at line 2, column 6"},
      {"</content><a/>", "junk after document element at line 1, column 10"},
      {"<m>&nbsp;</m>", "undefined entity at line 1, column 3"},
      {"<m><!-- c --></m>", "a comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string("refused: ") + c.error, readAll(c.text)) << c.text;
}

// A server reads what the bot sends with namespace processing and closes the
// stream on a fault there, so such text never leaves the bot.
TEST(ReadElements, RefusesWhatIsNotNamespaceWellFormed) {
  const struct {
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {"<x:y/>", "unbound prefix at line 1, column 0"},
      {"<a foo:bar='1'/>", "unbound prefix at line 1, column 0"},
      {"<stream:error/>", "unbound prefix at line 1, column 0"},  // the stream's prefixes are not the text's
      {"<a xmlns:p='u'/><p:b/>", "unbound prefix at line 1, column 16"},
      {"<a xmlns:p='u'></a>\n<b p:c='1'/>", "unbound prefix at line 2, column 0"},
      {"<xmlns:x/>", "unbound prefix at line 1, column 0"},
      {"<a x:xmlns='1'/>", "unbound prefix at line 1, column 0"},
      {"<a xmlns:p=''/>", "must not undeclare prefix at line 1, column 0"},
      {"<a xmlns:p='u'><b xmlns:p=''/></a>", "must not undeclare prefix at line 1, column 15"},
      {"<a xmlns:xml='urn:x'/>", "reserved prefix (xml) must not be undeclared or bound to another namespace name"},
      {"<a xmlns:p='http://www.w3.org/XML/1998/namespace'/>", "prefix must not be bound to one of the reserved"},
      {"<a xmlns='http://www.w3.org/2000/xmlns/'/>", "prefix must not be bound to one of the reserved"},
      {"<a xmlns:xmlns='urn:x'/>", "reserved prefix (xmlns) must not be declared or undeclared"},
      {"<xmlns:x xmlns:xmlns='urn:x'/>", "reserved prefix (xmlns) must not be declared or undeclared"},
      {"<a:-b xmlns:a='u'/>", "a name that is not a qualified name at line 1, column 3"},
      {"<:a/>", "a name that is not a qualified name at line 1, column 1"},
      {"<a:/>", "a name that is not a qualified name at line 1, column 3"},
      {"<a b:='1'/>", "a name that is not a qualified name at line 1, column 5"},
      {"<a xmlns:='u'/>", "a name that is not a qualified name at line 1, column 9"},
      {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", "duplicate attribute at line 1, column 0"},
      {"<a xml:lang='en' xml:space='preserve'/>", nullptr},
      {"<a xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", nullptr},
      {"<p:a xmlns:p='u'><p:b p:c='1'><q:d xmlns:q='v' q:e='1'/></p:b></p:a>", nullptr},
      {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:y='2' x='3'/>", nullptr},
      {"<a xmlns='' xmlns:p=' '/>", nullptr},
      {"<a xmlns:a1.b-c='u'><a1.b-c:x/></a>", nullptr},
      {"<caf\xc3\xa9:x xmlns:caf\xc3\xa9='u'/>", nullptr},
  };
  for (const auto& c : cases) {
    const std::string outcome = readAll(c.text);
    if (c.error) {
      EXPECT_EQ(0u, outcome.find(std::string("refused: ") + c.error)) << c.text << ": " << outcome;
    } else {
      EXPECT_EQ(std::string::npos, outcome.find("refused")) << c.text << ": " << outcome;
    }
  }
}

// A script's text is mended before it is read, as SendStanza and onIq
// answers both need.
TEST(ReadScriptElements, ReadsTheTextMended) {
  const std::string latin1 = "<message><body>caf\xe9 \x01</body></message>";
  std::string error;
  std::vector<std::unique_ptr<gloox::Tag>> elements;
  EXPECT_FALSE(readElements(latin1, elements, error));
  ASSERT_TRUE(readScriptElements(latin1, elements, error)) << error;
  ASSERT_EQ(1u, elements.size());
  EXPECT_EQ("caf\xef\xbf\xbd \xef\xbf\xbd", elements[0]->findChild("body")->cdata());

  // A NUL byte is mended too, and positions count from the script's text.
  elements.clear();
  const char withNul[] = "caf\xe9\0\xe2\x82<b>x</c>";
  EXPECT_FALSE(readScriptElements(std::string_view(withNul, sizeof withNul - 1), elements, error));
  EXPECT_EQ("mismatched tag at line 1, column 12", error);  // three characters mended
  EXPECT_FALSE(readScriptElements("<a>\n\xe9\xe9<x:b/></a>", elements, error));
  EXPECT_EQ("unbound prefix at line 2, column 2", error);
}

}  // namespace
