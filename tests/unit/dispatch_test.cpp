// The dispatchers through the entry the component connection uses, with a
// sink in place of the connection: the script's side, above all the stack,
// and what is sent.
#include "connection/dispatch.h"

#include <cstdlib>

#include "script/script_interface.h"
#include "script/state.h"
#include "unit/script_fixture.h"

namespace {

class Dispatch : public ScriptTest {
 protected:
  void dispatch(StanzaKind kind, const gloox::Tag& stanza) { dispatchStanza(L, kind, stanza, stanza.xml(), out_); }
};

TEST_F(Dispatch, EveryPathLeavesTheStackAsItFoundIt) {
  const char* handlers[] = {
      "onMessage = nil; onPresence = nil; onIq = nil",
      "onMessage = 'x'; onPresence = {}",
      "function onMessage(e) return {body = e.body} end function onPresence(e) return 1, 2, 3 end",
      "function onMessage(e) return {body = false} end function onPresence(e) error('x') end",
      "function onMessage(e) error({}) end function onIq(e) return '<x' end",
      "function onMessage(e) return setmetatable({}, {__index = function() error('i') end}) end",
      "function onMessage(e) return {}, 1, 2, 3, 4, 5 end function onIq(e) error('q') end",
      "function onMessage(e) return 1, 2, 3, 4 end function onIq(e) return '<a/><b/>' end",
      "setmetatable(_G, {__index = function(_, k) error(k) end}); onMessage = nil; onPresence = nil",
  };
  const auto message = parse("<message from='a@b/c' type='chat'><body>hi</body></message>");
  const auto history = parse("<message><x xmlns='jabber:x:delay'/></message>");
  const auto presence = parse("<presence from='a@b/c' type='unavailable'/>");
  const auto subscription = parse("<presence from='a@b/c' type='subscribe'/>");
  const auto iq = parse("<iq from='a@b/c' type='get' id='1'><ping xmlns='urn:xmpp:ping'/></iq>");
  const auto disco = parse("<iq from='a@b/c' type='get' id='2'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
  lua_pushinteger(L, 7);  // something of the caller's own, below the dispatch
  testing::internal::CaptureStdout();
  for (const char* handler : handlers) {
    run(handler);
    for (int i = 0; i < 100; ++i) {
      dispatch(StanzaKind::Message, *message);
      dispatch(StanzaKind::Message, *history);
      dispatch(StanzaKind::Presence, *presence);
      dispatch(StanzaKind::Presence, *subscription);
      dispatch(StanzaKind::Iq, *iq);
      dispatch(StanzaKind::Iq, *disco);
      ASSERT_EQ(1, lua_gettop(L)) << handler;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(7, lua_tointeger(L, 1));
}

TEST_F(Dispatch, TheEventTableBelongsToTheScript) {
  run("function onMessage(e) last = e end function onPresence(e) plast = e end");
  testing::internal::CaptureStdout();
  dispatch(StanzaKind::Message, *parse("<message from='@d/r' to='Bot.Localhost/x' type='headline'><body>b</body></message>"));
  dispatch(StanzaKind::Presence, *parse("<presence from='u@d/' type=''><status>s</status></presence>"));
  testing::internal::GetCapturedStdout();
  run("assert(last.body == 'b' and last.fromFull == 'd/r' and last.fromBare == 'd'"
      "  and last.to == 'Bot.Localhost/x' and last.type == 32768)"
      "assert(plast.body == '' and plast.fromFull == 'u@d' and plast.fromBare == 'u@d'"
      "  and plast.to == '' and plast.ntype == 0 and plast.type == '')");
}

TEST_F(Dispatch, RepliesAndAnswersGoToTheOutputInOrder) {
  installScriptInterface(L);
  run("BotFeatures = {'urn:x', 'urn:\\255'} function onMessage(e) SendMessage('x@y', nil, 'first') return {body = e.body} end");
  testing::internal::CaptureStdout();
  dispatch(StanzaKind::Message, *parse("<message from='a@b/c'><body>hi</body></message>"));
  dispatch(StanzaKind::Iq, *parse("<iq from='a@b/c' to='bot.localhost' type='get' id='7'>"
                                  "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>"));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(3u, out_.sent.size());
  EXPECT_EQ("<message to='x@y' from='bot.localhost' type='normal'><body>first</body></message>", out_.sent[0]);
  EXPECT_EQ("<message type='chat' to='a@b' from='bot.localhost'><body>hi</body></message>", out_.sent[1]);
  // BotFeatures are mended like all of the script's text.
  EXPECT_NE(std::string::npos, out_.sent[2].find("<feature var='urn:x'/><feature var='urn:\xEF\xBF\xBD'/>")) << out_.sent[2];
}

TEST_F(Dispatch, TheVersionAnswerSaysWhatTheBotIs) {
  stateData(L).settings.name = "karma";
  stateData(L).settings.version = "2.1";
  dispatch(StanzaKind::Iq, *parse("<iq from='a@b/c' to='bot.localhost' type='get' id='v'><query xmlns='jabber:iq:version'/></iq>"));
  ASSERT_EQ(1u, out_.sent.size());
  EXPECT_EQ("<iq type='result' id='v' to='a@b/c' from='bot.localhost'><query xmlns='jabber:iq:version'>"
            "<name>karma</name><version>2.1</version></query></iq>",
            out_.sent[0]);
}

// An allocator that refuses the next allocation that grows a block once told
// to, the way a finalizer that raises or a full memory would strike there.
bool refuseNext = false;
void* allocate(void*, void* block, size_t oldSize, size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  if (refuseNext && newSize > oldSize) {
    refuseNext = false;
    return nullptr;
  }
  return std::realloc(block, newSize);
}

int refuseNextAllocation(lua_State*) {
  refuseNext = true;
  return 0;
}

TEST_F(Dispatch, NoAllocationInTheScriptStateHappensOutsideAProtectedCall) {
#ifdef LUAJIT_VERSION
  // The allocations this test counts on are Lua 5.1's: LuaJIT allocates at
  // other moments (and on 64-bit machines takes no allocator of its user's).
  GTEST_SKIP() << "follows Lua 5.1's allocations";
#endif
  useState(newScriptState(allocate));
  lua_register(L, "refuseNextAllocation", refuseNextAllocation);
  run("function onMessage(e) if e.body == 'n' then refuseNextAllocation() error(42, 0) end end "
      "function onPresence(e) end");
  const auto message = parse("<message from='a@b'><body>hi</body></message>");
  const auto number = parse("<message from='a@b'><body>n</body></message>");
  const auto presence = parse("<presence from='a@b'/>");

  // The first dispatch of each kind makes its function: an allocation that
  // fails there is the callback's error, and the next dispatch makes it.
  testing::internal::CaptureStdout();
  refuseNext = true;
  dispatch(StanzaKind::Message, *message);
  refuseNext = true;
  dispatch(StanzaKind::Presence, *presence);
  dispatch(StanzaKind::Message, *message);
  dispatch(StanzaKind::Presence, *presence);
  // A number error value becomes text without allocating.
  dispatch(StanzaKind::Message, *number);
  EXPECT_TRUE(refuseNext);
  refuseNext = false;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Message.\nError running function `onMessage': not enough memory")) << out;
  EXPECT_NE(std::string::npos, out.find("Presence.\nError running function `onPresence': not enough memory")) << out;
  EXPECT_NE(std::string::npos, out.find("Error running function `onMessage': 42")) << out;
  EXPECT_EQ(0, lua_gettop(L));
}

}  // namespace
