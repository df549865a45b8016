#include "script/script_interface.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <gloox/tag.h>

#include "connection/bot.h"
#include "script/script_text.h"
#include "script/stanza_types.h"
#include "script/xml_text.h"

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
const char* senderOr(const char* from) { return from && *from ? from : kComponentDomain; }

void send(gloox::Tag* tag) {
  if (theBot) theBot->send(tag);
  else delete tag;
}

}  // namespace

// All Lua calls come before the first C++ object with a destructor, so that an
// error raised by Lua (it unwinds with longjmp) never skips one.

gloox::Tag* buildMessage(lua_State* L) {
  const char* to = scriptText(L, 1);
  if (!to) return nullptr;
  const char* from = scriptText(L, 2);
  const char* body = scriptText(L, 3);
  const char* type = scriptText(L, 4);

  auto* message = new gloox::Tag("message");
  addText(message, "to", to);
  addText(message, "from", senderOr(from));
  addText(message, "type", type ? type : "normal");
  new gloox::Tag(message, "body", body ? xmlText(body) : std::string());
  return message;
}

gloox::Tag* buildPresence(lua_State* L) {
  const char* to = scriptText(L, 1);
  if (!to) return nullptr;
  const char* type = scriptText(L, 2);
  const char* status = scriptText(L, 3);
  const char* from = scriptText(L, 4);

  auto* presence = new gloox::Tag("presence");
  addText(presence, "to", to);
  addText(presence, "type", type);
  new gloox::Tag(presence, "status", status ? xmlText(status) : std::string());
  addText(presence, "from", senderOr(from));
  new gloox::Tag(presence, "x", "xmlns");
  return presence;
}

gloox::Tag* buildJoin(lua_State* L) {
  const char* room = scriptText(L, 1);
  if (!room) return nullptr;
  const char* type = scriptText(L, 2);

  auto* presence = new gloox::Tag("presence");
  addText(presence, "to", room);
  addText(presence, "type", type);
  addText(presence, "from", kComponentDomain);
  new gloox::Tag(presence, "status");
  // Ask the room for no history: servers mark replayed history only in a way
  // the message dispatcher does not filter, so the bot would otherwise answer
  // old commands the moment it joins.
  auto* muc = new gloox::Tag(presence, "x");
  muc->setXmlns(kMucNamespace);
  new gloox::Tag(muc, "history", "maxstanzas", "0");
  return presence;
}

int lcSendMessage(lua_State* L) {
  gloox::Tag* message = buildMessage(L);
  if (!message) {
    std::puts(kOoops);
    return 0;
  }
  send(message);  // the connection owns it now
  return 0;
}

int lcSendPresence(lua_State* L) {
  gloox::Tag* presence = buildPresence(L);
  if (!presence) {
    std::puts(kOoops);
    return 0;
  }
  send(presence);
  return 0;
}

int lcJoinMUC(lua_State* L) {
  std::puts("Joining MUC...");
  gloox::Tag* presence = buildJoin(L);
  if (!presence) {
    std::puts(kOoops);
    return 0;
  }
  std::fputs(presence->xml().c_str(), stdout);
  send(presence);
  std::printf("Conference (%s) joined.\n", lua_tostring(L, 1));
  return 0;
}

int lcSleep(lua_State* L) {
  // Anything that is not a number, and anything below one second, returns at
  // once; the count is capped at what sleep() can take.
  const lua_Number seconds = lua_tonumber(L, 1);
  if (!(seconds >= 1)) return 0;
  const double whole = std::trunc(seconds < 2147483647.0 ? seconds : 2147483647.0);
  if (theBot) theBot->flush();  // what was sent before the pause goes out before it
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
  };
  for (const auto& c : constants) {
    lua_pushnumber(L, c.value);
    lua_setglobal(L, c.name);
  }
  for (const auto& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setglobal(L, f.name);
  }
}
