// Feeds raw bytes, as the server would send them after the handshake, through
// the component's input path: the stream reader and its limits, the routing,
// both dispatchers, the history filter, body selection, the reply conversion
// and the IQ answers, with a script that reads every event field and returns
// reply tables of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include <gloox/connectionbase.h>
#include <lua.hpp>

#include "connection/bot.h"
#include "connection/settings.h"
#include "connection/stanza_router.h"
#include "host/startup.h"
#include "script/script_interface.h"

namespace {

// A connection that is always up and swallows what is written to it, so that
// the library serialises and "sends" as it would on a socket.
class NullConnection : public gloox::ConnectionBase {
 public:
  NullConnection() : gloox::ConnectionBase(nullptr) { m_state = gloox::StateConnected; }
  gloox::ConnectionError connect() override { return gloox::ConnNoError; }
  gloox::ConnectionError recv(int) override { return gloox::ConnNoError; }
  bool send(const std::string&) override { return true; }
  gloox::ConnectionError receive() override { return gloox::ConnNoError; }
  void disconnect() override { m_state = gloox::StateDisconnected; }
  void getStatistics(long int& in, long int& out) override { in = out = 0; }
  gloox::ConnectionBase* newInstance() const override { return new NullConnection; }
};

const char kScript[] = R"lua(
local n = 0
local function check(e)
  assert(type(e.body) == 'string' and type(e.fromFull) == 'string' and type(e.fromBare) == 'string')
  assert(type(e.to) == 'string')
  assert(#e.fromBare <= #e.fromFull)
end
function onMessage(e)
  check(e)
  assert(type(e.type) == 'number')
  n = n + 1
  local k = n % 9
  if k == 0 then return {body = e.body, to = e.fromFull, type = e.type} end
  if k == 1 then return {} end
  if k == 2 then return {body = e.body .. e.fromBare .. e.to, from = e.to, type = ''} end
  if k == 3 then SendMessage(e.fromFull, e.to, e.body, 'chat') return nil end
  if k == 4 then error(e.body) end
  if k == 5 then return {body = false} end
  if k == 6 then return setmetatable({}, {__index = function(_, f) return f .. e.body end}) end
  if k == 7 then JoinMUC(e.fromFull, e.body) return 1, 2 end
  return {body = 42.5, to = e.fromBare}
end
function onPresence(e)
  check(e)
  assert(e.body == '' and type(e.ntype) == 'number' and type(e.type) == 'string')
  SendPresence(e.fromFull, e.type, e.body, e.to)
  if e.ntype == 0 then error({}) end
end
)lua";

const std::string kStreamHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='bot.localhost' id='fuzz'><handshake/>";

Bot* setUp() {
  L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_dostring(L, kScript) != 0) __builtin_trap();
  installScriptInterface(L);
  return new Bot;  // no BotPass: the bot never connects by itself
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's own console lines are not what is being tested.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bot* bot = setUp();
  const int top = lua_gettop(L);
  StanzaRouter router(*bot, theSettings);
  router.setConnectionImpl(new NullConnection);
  bot->attach(&router);  // replies and answers are serialised and written too
  router.handleReceivedData(nullptr, kStreamHeader);
  router.handleReceivedData(nullptr, std::string(reinterpret_cast<const char*>(data), size));
  bot->attach(nullptr);
  if (lua_gettop(L) != top) __builtin_trap();  // every path leaves the stack as it found it
  // Free the script's garbage now, so that what an input allocates is freed
  // by its end and the leak check sees only real leaks.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
