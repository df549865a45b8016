// Feeds raw bytes, as the server would send them after the handshake, through
// the input path the component connection uses: the stream reader and its
// limits, the dispatchers, the history filter, body selection, the reply
// conversion, the IQ answers and onIq's, with a script that reads every event
// field, returns reply tables of every kind and uses SendStanza, timers and
// BotFeatures. What is sent goes to a sink that takes it all. The messages
// the reader reads straight into their fields are also read as elements, and
// the two must agree on every field and the text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gloox/tag.h>
#include <lua.hpp>

#include "connection/dispatch.h"
#include "script/output.h"
#include "script/script_interface.h"
#include "script/state.h"
#include "script/timers.h"
#include "xml/stream_reader.h"

namespace {

const char kScript[] = R"lua(
BotFeatures = {'urn:xmpp:ping', 'urn:\255', 42}
local n = 0
local function check(e)
  assert(type(e.body) == 'string' and type(e.fromFull) == 'string' and type(e.fromBare) == 'string')
  assert(type(e.to) == 'string' and type(e.id) == 'string')
  assert(#e.fromBare <= #e.fromFull)
end
function onMessage(e)
  check(e)
  assert(type(e.type) == 'number')
  n = n + 1
  local k = n % 12
  if k == 0 then return {body = e.body, to = e.fromFull, type = e.type} end
  if k == 1 then return {} end
  if k == 2 then return {body = e.body .. e.fromBare .. e.to, from = e.to, type = ''} end
  if k == 3 then SendMessage(e.fromFull, e.to, e.body, 'chat') return nil end
  if k == 4 then error(e.body) end
  if k == 5 then return {body = false} end
  if k == 6 then return setmetatable({}, {__index = function(_, f) return f .. e.body end}) end
  if k == 7 then JoinMUC(e.fromFull, e.body) return 1, 2 end
  if k == 8 then SendStanza(e.body) return end
  if k == 9 then SendStanza(e.xml) return end
  if k == 10 then After(0, function() SendMessage(e.fromFull, nil, e.xml) end) return end
  return {body = 42.5, to = e.fromBare}
end
function onPresence(e)
  check(e)
  assert(e.body == '' and type(e.ntype) == 'number' and type(e.type) == 'string')
  SendPresence(e.fromFull, e.type, e.status, e.to)
  if e.ntype == 0 then error({}) end
end
function onSubscription(e) check(e) SendPresence(e.fromBare, 'subscribed') end
function onIq(e)
  check(e)
  n = n + 1
  if n % 4 == 0 then return e.xml end
  if n % 4 == 1 then return '<r xmlns="urn:x">' .. e.id .. '</r>' end
  if n % 4 == 2 then error('no') end
  return true
end
)lua";

const std::string kStreamHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='bot.localhost' id='fuzz'><handshake/>";

// Takes everything that is sent, and serialises nothing more.
struct Sink : Output {
  size_t bytes = 0;
  bool sendStanza(const std::string& xml) override {
    bytes += xml.size();
    return true;
  }
  void flush() override {}
};

// Hands every stanza to the dispatchers, as the component connection does.
struct Dispatch : StreamHandler {
  Sink sink;
  bool handleElement(gloox::Tag* element, const std::string& xml) override {
    const std::string& name = element->name();
    if (xml.empty() || !element->prefix().empty()) return true;
    if (name == "message") dispatchStanza(L, StanzaKind::Message, *element, xml, sink);
    else if (name == "presence") dispatchStanza(L, StanzaKind::Presence, *element, xml, sink);
    else if (name == "iq") dispatchStanza(L, StanzaKind::Iq, *element, xml, sink);
    return true;
  }
  bool handleMessage(const MessageFields& message, const std::string& xml) override {
    dispatchMessage(L, message, xml, sink);
    return true;
  }
};

// What the dispatcher is given for each message, however it was read, and
// the text form of everything else.
struct Record : StreamHandler {
  std::vector<std::string> seen;
  void add(const MessageFields& m, const std::string& xml) {
    seen.push_back(m.from + '\0' + m.to + '\0' + m.id + '\0' + m.type + '\0' + m.lang + '\0' + m.body + '\0' +
                   m.thread + '\0' + m.subject + '\0' + (m.hasType ? 't' : '-') + (m.history ? 'h' : '-') + xml);
  }
  bool handleElement(gloox::Tag* element, const std::string& xml) override {
    if (!xml.empty() && element->prefix().empty() && element->name() == "message") {
      MessageFields fields;
      messageFields(*element, fields);
      add(fields, xml);
    } else {
      seen.push_back(element->xml());
    }
    return true;
  }
  bool handleMessage(const MessageFields& message, const std::string& xml) override {
    add(message, xml);
    return true;
  }
};

void compareBothWays(const uint8_t* data, size_t size) {
  Record records[2];
  bool ok[2];
  for (int asFields = 0; asFields < 2; ++asFields) {
    StreamReader reader;
    reader.readMessagesAsFields(asFields == 1);
    reader.feed(kStreamHeader.data(), kStreamHeader.size(), records[asFields]);
    ok[asFields] = reader.feed(reinterpret_cast<const char*>(data), size, records[asFields]);
  }
  if (ok[0] != ok[1] || records[0].seen != records[1].seen) __builtin_trap();
}

Dispatch* setUp() {
  L = newScriptState();
  if (!L || luaL_dostring(L, kScript) != 0) __builtin_trap();
  stateData(L).settings.domain = "bot.localhost";
  installScriptInterface(L);
  auto* dispatch = new Dispatch;
  stateData(L).output = &dispatch->sink;
  return dispatch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's own console lines are not what is being tested.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dispatch* dispatch = setUp();
  const int top = lua_gettop(L);
  compareBothWays(data, size);
  StreamReader reader;
  reader.readMessagesAsFields(true);  // as the component connection reads
  reader.feed(kStreamHeader.data(), kStreamHeader.size(), *dispatch);
  reader.feed(reinterpret_cast<const char*>(data), size, *dispatch);
  runDueTimers(L);  // those After(0, ...) made
  if (lua_gettop(L) != top) __builtin_trap();  // every path leaves the stack as it found it
  // Free the script's garbage now, so that what an input allocates is freed
  // by its end and the leak check sees only real leaks.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
