/*
 * Checks the stanzas that scripts can build, the constants and functions installed for them, and
 * the XML of a reply. The builders are registered in a fresh Lua state through a wrapper that
 * turns the element they return into text, so each case is a Lua call next to the exact XML it
 * must give. The reply text is tested without Lua, first against fixed strings and then against
 * what gloox writes for an equal element.
 */
#include "script/script_interface.h"

#include "connection/dispatch.h"
#include "xml/xml_text.h"
#include "unit/script_fixture.h"

namespace {

// Exposes the three builders to Lua, returning the built XML or nil.
template <gloox::Tag* (*build)(lua_State*)>
int buildToText(lua_State* L) {
  gloox::Tag* tag = build(L);
  // A builder returns null when it refuses its arguments. Returning no values makes the Lua
  // assignment store nil, which built() reports as (nothing).
  if (!tag) return 0;
  const std::string xml = tag->xml();
  // The element belongs to the caller, so it is freed here once its text has been taken.
  delete tag;
  lua_pushlstring(L, xml.data(), xml.size());
  return 1;
}

class ScriptInterface : public ScriptTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since it creates the state that the builders are registered
    // in.
    ScriptTest::SetUp();
    lua_register(L, "Message", buildToText<buildMessage>);
    lua_register(L, "Presence", buildToText<buildPresence>);
    lua_register(L, "Join", buildToText<buildJoin>);
  }

  std::string built(const std::string& call) {
    run("result = " + call);
    lua_getglobal(L, "result");
    // The text is copied before the pop, because Lua may free the string once it is off the stack
    // and no longer referenced.
    std::string xml = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(nothing)";
    lua_pop(L, 1);
    return xml;
  }
};

TEST_F(ScriptInterface, BuildsTheTextFormOfEachStanza) {
  // The cases fix how arguments are read. A missing type gives normal, while an empty one leaves
  // the attribute out. Numbers are taken in Lua's own text form, so 1e15 becomes 1e+15. A string
  // ends at its first zero byte, so 'x\0y' gives x. A first argument that is neither string nor
  // number builds nothing.
  const struct {
    const char *call, *xml;
  } cases[] = {
      {"Message('a@b')", "<message to='a@b' from='bot.localhost' type='normal'><body/></message>"},
      {"Message('a@b', 'me@bot.localhost', 'hi', 'chat')",
       "<message to='a@b' from='me@bot.localhost' type='chat'><body>hi</body></message>"},
      {"Message('a@b', nil, nil, '')", "<message to='a@b' from='bot.localhost'><body/></message>"},
      {"Message(42, 1.5, 1e15, 4096)", "<message to='42' from='1.5' type='4096'><body>1e+15</body></message>"},
      {"Message('x', nil, '&<>\\'\"')",
       "<message to='x' from='bot.localhost' type='normal'><body>&amp;&lt;&gt;&apos;&quot;</body></message>"},
      {"Message('x\\0y', 'f\\0g', 'b\\0c', 't\\0u')", "<message to='x' from='f' type='t'><body>b</body></message>"},
      {"Message(nil)", "(nothing)"},
      {"Message(true, 'x')", "(nothing)"},
      {"Presence('a@b')", "<presence to='a@b' from='bot.localhost'><status/><x>xmlns</x></presence>"},
      {"Presence('a@b', 'unavailable', 'bye', 'me@bot.localhost')",
       "<presence to='a@b' type='unavailable' from='me@bot.localhost'><status>bye</status><x>xmlns</x></presence>"},
      {"Presence('a@b', {}, false, print)", "<presence to='a@b' from='bot.localhost'><status/><x>xmlns</x></presence>"},
      {"Presence({})", "(nothing)"},
      {"Join('r@c/n')",
       "<presence to='r@c/n' from='bot.localhost'><status/><x xmlns='http://jabber.org/protocol/muc'>"
       "<history maxstanzas='0'/></x></presence>"},
      {"Join('r@c/n', 'unavailable', 'ignored')",
       "<presence to='r@c/n' type='unavailable' from='bot.localhost'><status/>"
       "<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>"},
      {"Join()", "(nothing)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.xml, built(c.call)) << c.call;
}

TEST_F(ScriptInterface, InstallsTheConstantsAndFunctionsOverTheScriptsOwn) {
  // The script sets two of the names first, to show that installing replaces them.
  run("MSG_CHAT = 'mine'; Sleep = 'mine'");
  // Installing must leave the Lua stack as high as it was.
  const int top = lua_gettop(L);
  installScriptInterface(L);
  EXPECT_EQ(top, lua_gettop(L));
  run("assert(MSG_CHAT == 4096 and MSG_GROUPCHAT == 16384 and MSG_NORMAL == 65536 and MSG_ERROR == 8192)"
      "assert(PRE_ERROR == 128 and PRE_AVAILABLE == 32 and PRE_UNAVAILABLE == 16)"
      "for _, f in ipairs{'JoinMUC', 'Sleep', 'MemUsage', 'SendPresence', 'SendMessage'} do"
      "  assert(type(_G[f]) == 'function', f) end");
}

TEST_F(ScriptInterface, MemUsageIsTheWholeKilobyteCount) {
  installScriptInterface(L);
  // The many small tables make the heap grow before it is measured. The result must be rounded
  // down: a count of 512.7 has to give 512.
  run("local t = {} for i = 1, 10000 do t[i] = {} end\n"
      "local m, c = MemUsage(), collectgarbage('count')\n"
      "assert(m == math.floor(c), m .. ' ' .. c)");
}

TEST(ReplyXml, EmptyValuesLeaveTheirAttributeOutButTheSenderStays) {
  // An empty sender is replaced by bot.localhost, whereas an empty type or recipient drops its
  // attribute. The byte \x01 is not allowed in XML and comes out as U+FFFD, the bytes EF BF BD.
  const struct {
    const char *type, *to, *from, *body, *xml;
  } cases[] = {
      {"chat", "a@b", "bot.localhost", "pong", "<message type='chat' to='a@b' from='bot.localhost'><body>pong</body></message>"},
      {"", "", "", "", "<message from='bot.localhost'><body/></message>"},
      {"groupchat", "r@c", "me@bot.localhost", "\x01<",
       "<message type='groupchat' to='r@c' from='me@bot.localhost'><body>\xEF\xBF\xBD&lt;</body></message>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.xml, replyXml(c.type, c.to, c.from, c.body));
}

TEST(ReplyXml, IsWhatTheLibraryWritesForTheSameElement) {
  // Ten texts, each used as type against each as the other values, give 100 pairs. They include
  // markup characters, control characters, broken UTF-8, an encoded surrogate and a noncharacter.
  const char* texts[] = {"", "plain", "<&>'\"", "a&amp;b", "caf\xe9", "\x7f\t\n\r", "\xf0\x9f\x98\x80 \xed\xa0\x80",
                         "x\x1fy", "]]>", "\xef\xbf\xbe"};
  for (const char* type : texts) {
    for (const char* text : texts) {
      gloox::Tag reference("message");
      // Attributes are written in the order they were added, so type, to and from must be added in
      // the order replyXml uses.
      if (*type) reference.addAttribute("type", xmlText(type));
      if (*text) reference.addAttribute("to", xmlText(text));
      reference.addAttribute("from", *text ? xmlText(text) : std::string("bot.localhost"));
      // The new element is attached to its parent, which deletes it; it must not be deleted here.
      new gloox::Tag(&reference, "body", xmlText(text));
      EXPECT_EQ(reference.xml(), replyXml(type, text, text, text)) << type << " / " << text;
    }
  }
}

}  // namespace
