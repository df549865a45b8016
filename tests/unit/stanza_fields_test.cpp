/*
 * Checks how single values are taken from a stanza: the full and bare address, the default body,
 * the history mark and the numeric code of a type. Each test is a table of inputs and exact
 * results. Addresses and type codes are computed from plain strings, while body and history are
 * read from elements that the fixture parses from XML text.
 */
#include "xml/stanza_fields.h"

#include "script/stanza_types.h"
#include "unit/script_fixture.h"

namespace {

TEST(SplitAddress, TakesTheAddressAsReceived) {
  // Case is kept. A slash with nothing after it is dropped, so a@b/ gives a@b, and so is an @ with
  // nothing before it. The first slash ends the bare address even when an @ follows: a/b@c has the
  // bare form a.
  const struct {
    const char *raw, *full, *bare;
  } cases[] = {
      {"", "", ""},
      {"a@b/c", "a@b/c", "a@b"},
      {"Romeo@Example.NET/Orchard", "Romeo@Example.NET/Orchard", "Romeo@Example.NET"},
      {"example.com", "example.com", "example.com"},
      {"example.com/", "example.com", "example.com"},
      {"a@b/", "a@b", "a@b"},
      {"@b/r", "b/r", "b"},
      {"@b", "b", "b"},
      {"a/b@c", "a/b@c", "a"},
      {"a@b/c/d", "a@b/c/d", "a@b"},
  };
  for (const auto& c : cases) {
    const Address address = splitAddress(c.raw);
    EXPECT_EQ(c.full, address.full) << c.raw;
    EXPECT_EQ(c.bare, address.bare) << c.raw;
  }
}

using StanzaFields = ScriptTest;

TEST_F(StanzaFields, DefaultBodyIsTheLastDirectBodyWithoutALanguage) {
  // A later body replaces an earlier one, but only if it has no language. An empty xml:lang counts
  // as none, and a plain lang attribute is not a language at all. Nested and prefixed bodies are
  // passed over.
  const struct {
    const char *xml, *body;
  } cases[] = {
      {"<message/>", ""},
      {"<message><body>a</body><body>b</body></message>", "b"},
      {"<message><body>a</body><body xml:lang='de'>b</body></message>", "a"},
      {"<message><body xml:lang='de'>b</body></message>", ""},
      {"<message><body xml:lang=''>e</body></message>", "e"},
      {"<message><body lang='de'>l</body></message>", "l"},
      {"<message><x><body>deep</body></x></message>", ""},
      {"<message><p:body xmlns:p='urn:p'>prefixed</p:body></message>", ""},
      {"<message><body>&lt;&amp;&#65;</body></message>", "<&A"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, defaultBody(*parse(c.xml))) << c.xml;
}

TEST_F(StanzaFields, OnlyADirectChildInTheOldDelayNamespaceMarksHistory) {
  // The namespace decides, not the element's name, and it must match exactly on an unprefixed
  // direct child.
  const struct {
    const char* xml;
    bool history;
  } cases[] = {
      {"<message><x xmlns='jabber:x:delay'/></message>", true},
      {"<message><body/><delay xmlns='jabber:x:delay'/></message>", true},
      {"<message><delay xmlns='urn:xmpp:delay'/></message>", false},
      {"<message><x><x xmlns='jabber:x:delay'/></x></message>", false},
      {"<message><d:x xmlns:d='jabber:x:delay'/></message>", false},
      {"<message><x xmlns='jabber:x:delay2'/></message>", false},
      {"<message xmlns='jabber:x:delay'/>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.history, isHistory(*parse(c.xml))) << c.xml;
}

TEST(StanzaTypes, CodesAreExactAndCaseSensitive) {
  // A null pointer means that the attribute is absent. For presence that differs from an empty or
  // unknown value: null gives PRE_AVAILABLE, while an empty string and even the word available
  // give 0. For messages all three cases fall back to MSG_NORMAL.
  const std::string chat = "chat", Chat = "Chat", error = "error", groupchat = "groupchat", headline = "headline",
                    normal = "normal", empty, unavailable = "unavailable", probe = "probe", available = "available";
  EXPECT_EQ(MSG_CHAT, messageTypeCode(&chat));
  EXPECT_EQ(MSG_NORMAL, messageTypeCode(&Chat));
  EXPECT_EQ(MSG_ERROR, messageTypeCode(&error));
  EXPECT_EQ(MSG_GROUPCHAT, messageTypeCode(&groupchat));
  EXPECT_EQ(32768, messageTypeCode(&headline));
  EXPECT_EQ(MSG_NORMAL, messageTypeCode(&normal));
  EXPECT_EQ(MSG_NORMAL, messageTypeCode(&empty));
  EXPECT_EQ(MSG_NORMAL, messageTypeCode(nullptr));
  EXPECT_EQ(PRE_AVAILABLE, presenceTypeCode(nullptr));
  EXPECT_EQ(0, presenceTypeCode(&empty));
  EXPECT_EQ(0, presenceTypeCode(&available));
  EXPECT_EQ(PRE_UNAVAILABLE, presenceTypeCode(&unavailable));
  EXPECT_EQ(64, presenceTypeCode(&probe));
  EXPECT_EQ(PRE_ERROR, presenceTypeCode(&error));
}

}  // namespace
