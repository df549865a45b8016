// The dispatchers with a bot that never connected: nothing goes on the wire,
// so these tests look at the script's side, above all the stack.
#include "connection/bot.h"

#include <cstdlib>

#include "unit/script_fixture.h"

namespace {

class Dispatch : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    bot_ = std::make_unique<Bot>();  // no BotPass: it never connects
  }
  std::unique_ptr<Bot> bot_;
};

TEST_F(Dispatch, EveryPathLeavesTheStackAsItFoundIt) {
  const char* handlers[] = {
      "onMessage = nil; onPresence = nil",
      "onMessage = 'x'; onPresence = {}",
      "function onMessage(e) return {body = e.body} end function onPresence(e) return 1, 2, 3 end",
      "function onMessage(e) return {body = false} end function onPresence(e) error('x') end",
      "function onMessage(e) error({}) end",
      "function onMessage(e) return setmetatable({}, {__index = function() error('i') end}) end",
      "function onMessage(e) return {}, 1, 2, 3, 4, 5 end",
      "function onMessage(e) return 1, 2, 3, 4 end",
      "setmetatable(_G, {__index = function(_, k) error(k) end}); onMessage = nil; onPresence = nil",
  };
  const auto message = parse("<message from='a@b/c' type='chat'><body>hi</body></message>");
  const auto history = parse("<message><x xmlns='jabber:x:delay'/></message>");
  const auto presence = parse("<presence from='a@b/c' type='unavailable'/>");
  lua_pushinteger(L, 7);  // something of the caller's own, below the dispatch
  for (const char* handler : handlers) {
    run(handler);
    for (int i = 0; i < 100; ++i) {
      bot_->handleMessage(*message);
      bot_->handleMessage(*history);
      bot_->handlePresence(*presence);
      ASSERT_EQ(1, lua_gettop(L)) << handler;
    }
  }
  EXPECT_EQ(7, lua_tointeger(L, 1));
}

TEST_F(Dispatch, TheEventTableBelongsToTheScript) {
  run("function onMessage(e) last = e end function onPresence(e) plast = e end");
  bot_->handleMessage(*parse("<message from='@d/r' to='Bot.Localhost/x' type='headline'><body>b</body></message>"));
  bot_->handlePresence(*parse("<presence from='u@d/' type=''><status>s</status></presence>"));
  run("assert(last.body == 'b' and last.fromFull == 'd/r' and last.fromBare == 'd'"
      "  and last.to == 'Bot.Localhost/x' and last.type == 32768)"
      "assert(plast.body == '' and plast.fromFull == 'u@d' and plast.fromBare == 'u@d'"
      "  and plast.to == '' and plast.ntype == 0 and plast.type == '')");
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
  lua_close(L);
  L = lua_newstate(allocate, nullptr);
  luaL_openlibs(L);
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
  bot_->handleMessage(*message);
  refuseNext = true;
  bot_->handlePresence(*presence);
  bot_->handleMessage(*message);
  bot_->handlePresence(*presence);
  // A number error value becomes text without allocating.
  bot_->handleMessage(*number);
  EXPECT_TRUE(refuseNext);
  refuseNext = false;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Message.\nError running function `onMessage': not enough memory")) << out;
  EXPECT_NE(std::string::npos, out.find("Presence.\nError running function `onPresence': not enough memory")) << out;
  EXPECT_NE(std::string::npos, out.find("Error running function `onMessage': 42")) << out;
  EXPECT_EQ(0, lua_gettop(L));
}

}  // namespace
