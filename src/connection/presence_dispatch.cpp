// Incoming presences: the call of onPresence with an event table. There is no
// reply; a script answers through the script functions.
#include <cstdio>
#include <new>
#include <string>

#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/dispatch.h"
#include "connection/stanza_fields.h"
#include "host/startup.h"
#include "script/script_text.h"
#include "script/stanza_types.h"

int dispatchPresence(lua_State* L) {
  const auto* event = static_cast<const StanzaEvent*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, "onPresence");
  if (!lua_isfunction(L, 1)) return 0;
  lua_createtable(L, 0, 6);
  setTextField(L, "body", "");
  setTextField(L, "fromFull", event->fromFull);
  setTextField(L, "fromBare", event->fromBare);
  setTextField(L, "to", event->to);
  lua_pushinteger(L, event->type);
  lua_setfield(L, -2, "ntype");
  setTextField(L, "type", event->typeText);
  lua_call(L, 1, 0);
  return 0;
}

void Bot::handlePresence(const gloox::Tag& stanza) {
  const int base = lua_gettop(L);
  try {
    dispatchPresenceStanza(stanza);
  } catch (const std::bad_alloc&) {
    lua_settop(L, base);
    std::fputs("Error running function `onPresence': not enough memory", stdout);
  }
}

void Bot::dispatchPresenceStanza(const gloox::Tag& stanza) {
  std::puts("Presence.");

  const std::string* type = findAttribute(stanza, "type");  // absent and empty differ here
  const Address sender = splitAddress(attributeOrEmpty(stanza, "from"));
  const StanzaEvent event{{},
                          sender.full,
                          sender.bare,
                          splitAddress(attributeOrEmpty(stanza, "to")).full,
                          presenceTypeCode(type),
                          type ? std::string_view(*type) : std::string_view()};

  const int base = lua_gettop(L);
  if (!pushCachedFunction(L, dispatchPresence)) {
    printCallbackError(L, "onPresence");
  } else {
    lua_pushlightuserdata(L, const_cast<StanzaEvent*>(&event));
    if (lua_pcall(L, 1, 0, 0) != 0) printCallbackError(L, "onPresence");
  }
  lua_settop(L, base);
}
