#include "script/script_interface.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include <gloox/tag.h>

#include "script/http.h"
#include "script/http_requests.h"
#include "script/iq_requests.h"
#include "script/output.h"
#include "script/rooms.h"
#include "script/script_text.h"
#include "script/stanza_types.h"
#include "script/state.h"
#include "script/store/store_functions.h"
#include "script/timers.h"
#include "xml/stream_reader.h"
#include "xml/xml_text.h"
#include "script/console_lines.h"

namespace {

const char kOoops[] = "Ooops, not passed a string :(";
const char kMucNamespace[] = "http://jabber.org/protocol/muc";

// Adds the attribute unless its text is missing or empty (gloox leaves out
// empty values by itself).
void addText(gloox::Tag* tag, const char* name, const char* text) {
  if (text && *text) tag->addAttribute(name, xmlText(text));
}

// The sender of a stanza: the script's text when it gave one, else the
// component itself, since some servers close the stream on a stanza without
// a sender.
const char* senderOr(const char* from) { return from && *from ? from : componentDomain(); }

// Hands the stanza's text form to the connection. False when it was
// dropped.
bool send(lua_State* L, const std::string& xml) {
  Output* out = stateData(L).output;
  return out && out->sendStanza(xml);
}

bool send(lua_State* L, std::unique_ptr<gloox::Tag> tag) { return send(L, tag->xml()); }

}  // namespace

// All Lua calls come before the first C++ object with a destructor, so that an
// error raised by Lua (it unwinds with longjmp) never skips one.

gloox::Tag* buildMessage(lua_State* L) {
  const char* to = scriptText(L, 1);
  if (!to) return nullptr;
  const char* from = scriptText(L, 2);
  const char* body = scriptText(L, 3);
  const char* type = scriptText(L, 4);

  auto message = std::make_unique<gloox::Tag>("message");  // freed if building fails
  addText(message.get(), "to", to);
  addText(message.get(), "from", senderOr(from));
  addText(message.get(), "type", type ? type : "normal");
  new gloox::Tag(message.get(), "body", body ? xmlText(body) : std::string());
  return message.release();
}

gloox::Tag* buildPresence(lua_State* L) {
  const char* to = scriptText(L, 1);
  if (!to) return nullptr;
  const char* type = scriptText(L, 2);
  const char* status = scriptText(L, 3);
  const char* from = scriptText(L, 4);

  auto presence = std::make_unique<gloox::Tag>("presence");
  addText(presence.get(), "to", to);
  addText(presence.get(), "type", type);
  new gloox::Tag(presence.get(), "status", status ? xmlText(status) : std::string());
  addText(presence.get(), "from", senderOr(from));
  new gloox::Tag(presence.get(), "x", "xmlns");
  return presence.release();
}

gloox::Tag* buildJoin(lua_State* L) {
  const char* room = scriptText(L, 1);
  if (!room) return nullptr;
  const char* type = scriptText(L, 2);

  auto presence = std::make_unique<gloox::Tag>("presence");
  addText(presence.get(), "to", room);
  addText(presence.get(), "type", type);
  addText(presence.get(), "from", componentDomain());
  new gloox::Tag(presence.get(), "status");
  // Ask the room for no history: servers mark replayed history only in a way
  // the message dispatcher does not filter, so the bot would otherwise answer
  // old commands the moment it joins.
  auto* muc = new gloox::Tag(presence.get(), "x");
  muc->setXmlns(kMucNamespace);
  new gloox::Tag(muc, "history", "maxstanzas", "0");
  return presence.release();
}

namespace {

// Runs the part of a script function that builds and sends. A failed
// allocation there becomes the script's own memory error, since no C++
// exception may cross the script engine's frames. `work` reads its arguments
// before it makes any C++ object, so that a script error raised while reading
// them skips no destructor.
template <typename Work>
int withoutExceptions(lua_State* L, Work work) {
  bool outOfMemory = false;
  try {
    work();
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  return 0;
}

}  // namespace

int lcSendMessage(lua_State* L) {
  return withoutExceptions(L, [L] {
    std::unique_ptr<gloox::Tag> message(buildMessage(L));
    if (!message) {
      printLine(LineKind::Warning, {kOoops});
      return;
    }
    send(L, std::move(message));
  });
}

int lcSendPresence(lua_State* L) {
  return withoutExceptions(L, [L] {
    std::unique_ptr<gloox::Tag> presence(buildPresence(L));
    if (!presence) {
      printLine(LineKind::Warning, {kOoops});
      return;
    }
    send(L, std::move(presence));
  });
}

int lcJoinMUC(lua_State* L) {
  printLine(LineKind::Event, {"Joining MUC..."});
  return withoutExceptions(L, [L] {
    std::unique_ptr<gloox::Tag> presence(buildJoin(L));
    if (!presence) {
      printLine(LineKind::Warning, {kOoops});
      return;
    }
    const std::string xml = presence->xml();
    printLine(LineKind::Stanza, {xml.c_str()}, "");
    send(L, xml);
    printLine(LineKind::Event, {"Conference (", lua_tostring(L, 1), ") joined."});
  });
}

std::unique_ptr<gloox::Tag> readStanzaText(const char* text, std::string& why) {
  std::vector<std::unique_ptr<gloox::Tag>> elements;
  if (!readScriptElements(text, elements, why)) return nullptr;
  if (elements.size() != 1) {
    why = "exactly one element expected, got " + std::to_string(elements.size());
    return nullptr;
  }
  gloox::Tag& stanza = *elements.front();
  const std::string& name = stanza.name();
  if (!stanza.prefix().empty() || (name != "message" && name != "presence" && name != "iq")) {
    why = "a message, presence or iq element expected, got " + (stanza.prefix().empty() ? "" : stanza.prefix() + ":") + name;
    return nullptr;
  }
  for (const gloox::Tag::Attribute* attribute : stanza.attributes()) {
    if (attribute->name() == "xmlns" || attribute->prefix() == "xmlns") {
      why = "the stanza may not declare a namespace of its own";
      return nullptr;
    }
  }
  const std::string& from = stanza.findAttribute("from");
  if (from.empty()) stanza.addAttribute("from", componentDomain());
  return std::move(elements.front());
}

int lcSendStanza(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);  // a number counts, as everywhere
  enum { Sent, Dropped, Refused } outcome = Refused;
  std::string why;
  withoutExceptions(L, [&] {
    const std::unique_ptr<gloox::Tag> stanza = readStanzaText(text, why);
    if (!stanza) return;
    // A write that failed ended the connection: the stanza is not out.
    outcome = send(L, stanza->xml()) ? Sent : Dropped;
  });
  if (outcome == Refused) {
    lua_pushnil(L);
    lua_pushlstring(L, why.data(), why.size());
    return 2;
  }
  lua_pushboolean(L, outcome == Sent);
  return 1;
}

int lcSleep(lua_State* L) {
  // Anything that is not a number, and anything below one second, returns at
  // once; the count is capped at what sleep() can take.
  const lua_Number seconds = lua_tonumber(L, 1);
  if (!(seconds >= 1)) return 0;
  const double whole = std::trunc(seconds < 2147483647.0 ? seconds : 2147483647.0);
  if (Output* out = stateData(L).output) out->flush();  // what was sent before the pause goes out before it
  sleep(static_cast<unsigned>(whole));
  return 0;
}

int lcMemUsage(lua_State* L) {
  lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0));
  return 1;
}

void installScriptInterface(lua_State* L) {
  static const struct {
    const char* name;
    int value;
  } constants[] = {
      {"MSG_CHAT", MSG_CHAT},   {"MSG_GROUPCHAT", MSG_GROUPCHAT},     {"MSG_NORMAL", MSG_NORMAL},
      {"MSG_ERROR", MSG_ERROR}, {"PRE_ERROR", PRE_ERROR},             {"PRE_AVAILABLE", PRE_AVAILABLE},
      {"PRE_UNAVAILABLE", PRE_UNAVAILABLE},
  };
  static const luaL_Reg functions[] = {
      {"JoinMUC", lcJoinMUC},           {"Sleep", lcSleep},
      {"MemUsage", lcMemUsage},         {"SendPresence", lcSendPresence},
      {"SendMessage", lcSendMessage},
      // The newer functions, installed after the first five.
      {"After", lcAfter},               {"CancelTimer", lcCancelTimer},
      {"SendStanza", lcSendStanza},
      {"SendIq", lcSendIq},
  };
  for (const auto& c : constants) {
    lua_pushnumber(L, c.value);
    lua_setglobal(L, c.name);
  }
  for (const auto& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setglobal(L, f.name);
  }
  installHttp(L);
  installRooms(L);
  installStore(L);
  installHttpRequests(L);
}
