// Messages read straight into their fields against messages built as
// elements: the same fields, the same text form (the Log: line and e.xml),
// the same elements for everything else, the same faults, and through the
// dispatcher the same console and the same replies, byte for byte.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gloox/tag.h>
#include <gtest/gtest.h>

#include "connection/dispatch.h"
#include "script/script_interface.h"
#include "unit/script_fixture.h"
#include "xml/stanza_fields.h"
#include "xml/stream_reader.h"

namespace {

// The stream element is left open on purpose: whatever is appended becomes its direct children,
// after a handshake that closes itself. The stream prefix is bound here, so shapes such as
// <stream:error/> use a declared prefix.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='bot.localhost' id='x'><handshake/>";

// Flattens the fields into one string so that a single comparison covers them all and a mismatch
// prints whole. A type that is present is quoted, so type='' gives '' while a message without the
// attribute gives none; the two would look alike without hasType.
std::string describe(const MessageFields& m) {
  return "from=" + m.from + "|to=" + m.to + "|id=" + m.id + "|type=" + (m.hasType ? "'" + m.type + "'" : "none") +
         "|lang=" + m.lang + "|body=" + m.body + "|thread=" + m.thread + "|subject=" + m.subject +
         "|history=" + (m.history ? "yes" : "no");
}

// Everything of an element that anything downstream can see.
std::string describe(const gloox::Tag& tag) {
  // The text form alone could hide a difference in how the tree is held, so name, prefix,
  // namespace, character data and attribute prefixes are added next to it. Children are described
  // the same way, recursively and in order.
  std::string out = tag.xml() + " |" + tag.name() + "|" + tag.prefix() + "|" + tag.xmlns() + "|" + tag.cdata();
  for (const gloox::Tag::Attribute* a : tag.attributes()) out += " [" + a->prefix() + ":" + a->name() + "=" + a->value() + "]";
  for (const gloox::Tag* child : tag.children()) out += " {" + describe(*child) + "}";
  return out;
}

// The prefix must be empty and the whole name must match, so neither <stream:message/> nor
// <messages> counts as a message.
bool isStanza(const gloox::Tag& tag, const char* name) { return tag.prefix().empty() && tag.name() == name; }

// What a handler is given, one line per element; messages as their fields,
// however they were read.
struct Seen : StreamHandler {
  // Both callbacks push exactly one entry to lines and one to elements, so the same index in both
  // speaks of the same stanza. expectSameBothWays relies on this.
  std::vector<std::string> lines;
  std::vector<std::string> elements;  // for each line of a message built as an element, the element
  // Counts handleMessage calls only. A message that arrives as an element yields the same kind of
  // line but leaves this alone, which is how a test tells the two routes apart.
  int asFields = 0;
  bool handleElement(gloox::Tag* element, const std::string& xml) override {
    // An element handed over with an empty text form takes the other branch, even if its name is
    // message.
    if (!xml.empty() && isStanza(*element, "message")) {
      MessageFields fields;
      messageFields(*element, fields);
      lines.push_back("message " + describe(fields) + " " + xml);
      elements.push_back(describe(*element));
    } else {
      lines.push_back("element " + describe(*element) + " " + xml);
      // The empty entry keeps elements aligned with lines and marks that there is no built message
      // to compare here.
      elements.push_back("");
    }
    return true;
  }
  bool handleMessage(const MessageFields& message, const std::string& xml) override {
    ++asFields;
    lines.push_back("message " + describe(message) + " " + xml);
    elements.push_back("");
    return true;
  }
};

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> elements;
  bool ok;
  std::string error;
  int asFields;
};

// Feeds the stream to a fresh reader and collects what came out of it. A piece of 0 means the
// whole stream in one call; otherwise it is cut, so 20 bytes in pieces of 7 arrive as 7, 7 and 6.
Outcome read(const std::string& stream, bool asFields, size_t piece = 0) {
  Seen seen;
  StreamReader reader;
  reader.readMessagesAsFields(asFields);
  bool ok = true;
  if (piece == 0) piece = stream.size();
  // Feeding ends at the first call that returns false, so the lines hold just what was delivered
  // up to the fault and error() is read right after it.
  for (size_t i = 0; ok && i < stream.size(); i += piece)
    ok = reader.feed(stream.data() + i, std::min(piece, stream.size() - i), seen);
  return {seen.lines, seen.elements, ok, reader.error(), seen.asFields};
}

// Returns how many messages were read as fields.
int expectSameBothWays(const std::string& stanzas, const std::string& name) {
  const std::string stream = kHeader + stanzas;
  const Outcome built = read(stream, false);
  const Outcome fields = read(stream, true);
  // The lines hold fields and text form, never the route taken, so they must match although one
  // run got elements and the other got fields.
  EXPECT_EQ(built.lines, fields.lines) << name;
  EXPECT_EQ(built.ok, fields.ok) << name;
  EXPECT_EQ(built.error, fields.error) << name;
  // A message that is built after all, part of the way in, is built as it
  // always was.
  for (size_t i = 0; i < fields.elements.size() && i < built.elements.size(); ++i) {
    // An entry is filled only where the reader asked for fields still delivered an element.
    // Messages read as fields and other stanzas are blank here and are already covered by their
    // lines.
    if (!fields.elements[i].empty()) {
      EXPECT_EQ(built.elements[i], fields.elements[i]) << name;
    }
  }
  // Seven bytes are shorter than most tags, so names, entities and multi-byte characters get split
  // between calls. The reader has to carry its state over each cut and still give the same lines.
  const Outcome pieces = read(stream, true, 7);
  EXPECT_EQ(built.lines, pieces.lines) << name;
  EXPECT_EQ(built.error, pieces.error) << name;
  return fields.asFields;
}

// One stanza text, or several in a row, with the number of handleMessage calls it must cause.
struct Shape {
  const char* xml;
  int asFields;  // how many of its messages are read as fields
};

// The count is of messages delivered as fields, not of messages present. Two plain messages give
// 2, and a message that meets a fault before its end gives 0 because it is never delivered. In the
// last shape the message is complete before the second stream header, so it still counts as 1.
const Shape kShapes[] = {
    {"<message from='a@b/c' to='bot.localhost' type='chat' id=\"1\"><body>hi &amp; &lt;you&gt; &apos;&quot;</body></message>", 1},
    {"<message/>", 1},
    {"<message type=''><body xml:lang='en'>en</body><body>plain</body><x xmlns='jabber:x:delay' stamp='1'/></message>", 1},
    {"<message><body>one</body><body>two</body><body xml:lang=''>three</body><subject>s</subject><thread>t</thread></message>", 1},
    {"<message><body>a<i>b</i>c<i/>d</body><x><body>deep</body></x></message>", 1},
    {"<message xml:lang='de' xmlns='jabber:component:accept'><body xmlns=''>x</body></message>", 1},
    {"<message><body></body><thread/><subject xml:lang='fr'>fr</subject></message>", 1},
    {"<message><body>&#65;&#x42;&#233;&#x20AC;&#x1F600;</body>\n  <thread>t</thread>\n</message>", 1},
    {"<message><body><![CDATA[<raw> & ]]>text</body></message>", 1},
    {"<message><body>line\r\nbreak\ttab\rcr</body><body a='x\ty\nz'>attr</body></message>", 1},
    {"<message><delay xmlns='urn:xmpp:delay'/><x><x xmlns='jabber:x:delay'/></x><body>deep marker</body></message>", 1},
    {"<message>caf\xc3\xa9 \xe2\x82\xac<body>\xf0\x9f\x98\x80</body></message>", 1},
    {"<message from='&amp;&lt;&gt;&apos;&quot;' to='' id='' lang='no' type='groupchat'/>", 1},
    {"<message><x xmlns='jabber:x:delay'/><body>history</body></message><message><body>after</body></message>", 2},
    // Not of the common shape, at the start or part of the way in: built.
    {"<message xmlns:q='urn:q'><q:body q:a='1'>prefixed</q:body><body>x</body></message>", 0},
    {"<message><body>before</body><q:x xmlns:q='urn:q'/><body>after</body></message>", 0},
    {"<message><body>b<q:i xmlns:q='urn:q'>i</q:i>c</body><thread>t</thread></message>", 0},
    {"<message>m<body>kept</body>n<thread>a<i/>b<q:i xmlns:q='urn:q'/>c</thread></message>", 0},
    {"<message><a><b><c p:d='1' xmlns:p='urn:p'/></b></a><body>x</body></message>", 0},
    {"<message><stream:error/></message>", 0},
    {"<message xmlns:a='urn:a' xmlns='jabber:client' xmlns:b='urn:b' b:t='1'><a:x b:y='1'/></message>", 0},
    {"<presence from='a@b/c'><status>s</status></presence><iq type='get' id='1'><ping xmlns='urn:xmpp:ping'/></iq>", 0},
    {"<messages><body>not a message</body></messages><stream:message/>", 0},
    // Faults inside a message read as fields, and the limits.
    {"<message><body>x</body><a:b:c/></message>", 0},
    {"<message><body>x</body></mess>", 0},
    {"<message><body>x</body><!-- c --></message>", 0},
    {"<message><body>x</body></message><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>", 1},
};

TEST(MessageFields, TheCommonShapesGiveWhatTheElementGives) {
  // The count is checked along with the comparisons, since a reader that built every message as an
  // element would pass the comparisons alone. The XML doubles as the name printed on a failure.
  for (const Shape& shape : kShapes) EXPECT_EQ(shape.asFields, expectSameBothWays(shape.xml, shape.xml)) << shape.xml;
}

TEST(MessageFields, TheLimitsAreTheSame) {
  // The 300 elements are never closed. What the reader does with them is not fixed here, only that
  // both routes do the same.
  std::string deep = "<message>";
  for (int i = 0; i < 300; ++i) deep += "<a>";
  expectSameBothWays(deep, "deep");
  // This body has 1100 * 1024 = 1,126,400 bytes and the one below 1,024,000. The larger needs only
  // the same outcome both ways, while the smaller must also arrive as fields.
  const std::string big = "<message><body>" + std::string(1100 * 1024, 'x') + "</body></message>";
  expectSameBothWays(big, "big");
  const std::string fits = "<message><body>" + std::string(1000 * 1024, 'x') + "</body></message>";
  EXPECT_EQ(1, expectSameBothWays(fits, "fits"));
}

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MessageFields, TheFuzzCorpusGivesWhatTheElementsGive) {
  const std::string dir = COMPONENTBOT_FUZZ_CORPUS;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  int asFields = 0;
  // The order of readdir is unspecified, which does no harm: each file is a stream of its own and
  // the counts are only summed.
  while (dirent* entry = readdir(d)) {
    // Skips the entries . and .. along with hidden files.
    if (entry->d_name[0] == '.') continue;
    asFields += expectSameBothWays(readFile(dir + "/" + entry->d_name), entry->d_name);
  }
  closedir(d);
  // Without a lower bound the test would pass on an empty directory, or if no message were ever
  // read as fields.
  EXPECT_GT(asFields, 20);  // the corpus holds many plain messages
}

// Through the dispatcher: a script that sees every field and e.xml, replies
// and sends on its own; the console and what is sent are the same.
class DispatchBothWays : public ScriptTest {
 protected:
  // Sends each message down the dispatcher entry that matches how it was read: dispatchStanza for
  // an element, dispatchMessage for fields. Other stanzas are accepted and dropped.
  struct Dispatch : StreamHandler {
    bool handleElement(gloox::Tag* element, const std::string& xml) override {
      if (!xml.empty() && isStanza(*element, "message")) dispatchStanza(L, StanzaKind::Message, *element, xml, *out);
      return true;
    }
    bool handleMessage(const MessageFields& message, const std::string& xml) override {
      dispatchMessage(L, message, xml, *out);
      return true;
    }
    // Not owned, and without a default: it has to be set before the reader is fed.
    Output* out;
  };

  std::pair<std::string, std::vector<std::string>> dispatch(const std::string& stanzas, bool asFields) {
    // Both runs of a test share out_, so the stanzas of the first would otherwise be counted again
    // in the second.
    out_.sent.clear();
    Dispatch handler;
    handler.out = &out_;
    StreamReader reader;
    reader.readMessagesAsFields(asFields);
    const std::string stream = kHeader + stanzas;
    // Capturing starts right before the feed and ends right after it, so the returned console text
    // belongs to this run alone.
    testing::internal::CaptureStdout();
    reader.feed(stream.data(), stream.size(), handler);
    return {testing::internal::GetCapturedStdout(), out_.sent};
  }
};

TEST_F(DispatchBothWays, TheConsoleAndTheRepliesAreTheSame) {
  installScriptInterface(L);
  // The keys are sorted because pairs() has no fixed order and would make two equal runs print
  // differently. Printing them also shows which fields are absent. SendMessage comes before the
  // error check, so a handling that fails has already sent something.
  run(R"lua(
    function onMessage(e)
      local keys = {}
      for k in pairs(e) do keys[#keys + 1] = k end
      table.sort(keys)
      print(table.concat(keys, ','), e.body, e.fromFull, e.fromBare, e.to, e.type, e.id, e.thread, e.subject,
            e.lang, e.xml)
      SendMessage(e.fromFull, e.to, e.xml)
      if e.body == 'error' then error('asked') end
      return {body = e.body .. '!', to = e.fromFull, from = e.to}
    end
  )lua");
  std::string stanzas;
  // Only shapes with at least one message read as fields are joined, so that the second run really
  // goes through dispatchMessage.
  for (const Shape& shape : kShapes) {
    if (shape.asFields > 0) stanzas += shape.xml;
  }
  stanzas += "<message from='x@y/z'><body>error</body></message><message><body>last</body></message>";
  const auto built = dispatch(stanzas, false);
  const auto fields = dispatch(stanzas, true);
  EXPECT_EQ(built.first, fields.first);
  EXPECT_EQ(built.second, fields.second);
  // Two silent runs would be equal too. These checks make sure that ordinary messages and history
  // messages were both handled and that a good number of stanzas went out.
  EXPECT_NE(std::string::npos, fields.first.find("Message.")) << fields.first;
  EXPECT_NE(std::string::npos, fields.first.find("History message, ignoring.")) << fields.first;
  EXPECT_GT(fields.second.size(), 20u);
}

}  // namespace
