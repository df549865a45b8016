// Incoming presences: the call of onPresence with an event table. There is no
// reply; a script answers through the script functions.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/dispatch.h"
#include "xml/stanza_fields.h"
#include "host/startup.h"
#include "script/script_text.h"
#include "script/stanza_types.h"

int dispatchPresence(lua_State* L) {
  const auto* event = static_cast<const StanzaEvent*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, event->callback);
  if (!lua_isfunction(L, 1)) return 0;
  lua_createtable(L, 0, 11);
  setEventText(L, kBody, "");
  setEventText(L, kFromFull, event->fromFull);
  setEventText(L, kFromBare, event->fromBare);
  setEventText(L, kTo, event->to);
  lua_pushinteger(L, event->type);
  setEventField(L, kNtype);
  setEventText(L, kType, event->typeText);
  setEventText(L, kId, event->id);
  setEventText(L, kShow, event->show);
  setEventText(L, kStatus, event->status);
  lua_pushnumber(L, event->priority);
  setEventField(L, kPriority);
  setLazyText(L, event->xml);
  lua_call(L, 1, 0);
  return 0;
}

void Bot::handlePresence(const gloox::Tag& stanza, const char* callback) {
  reportingMemoryErrors(L, callback, [&] { dispatchPresenceStanza(stanza, callback); });
}

void Bot::dispatchPresenceStanza(const gloox::Tag& stanza, const char* callback) {
  if (callback != std::string_view("onPresence")) {
    // A callback past the original ones: a script without it sees nothing,
    // as before; a lookup that raises counts as without.
    if (!isFunctionGlobal(L, callback)) return;
    std::puts("Subscription.");
  } else {
    std::puts("Presence.");
  }

  const std::string* type = findAttribute(stanza, "type");  // absent and empty differ here
  const Address sender = splitAddress(attributeOrEmpty(stanza, "from"));
  StanzaEvent event;
  event.fromFull = sender.full;
  event.fromBare = sender.bare;
  event.to = splitAddress(attributeOrEmpty(stanza, "to")).full;
  event.type = presenceTypeCode(type);
  event.typeText = type ? std::string_view(*type) : std::string_view();
  const std::string show = defaultChildText(stanza, "show");
  const std::string status = defaultChildText(stanza, "status");
  const std::string priority = defaultChildText(stanza, "priority");
  std::string ownText;
  event.id = attributeOrEmpty(stanza, "id");
  event.xml = stanzaText(stanza, ownText);
  event.show = show;
  event.status = status;
  char* end = nullptr;
  const long number = std::strtol(priority.c_str(), &end, 10);
  event.priority = end && end != priority.c_str() && *end == '\0' ? static_cast<lua_Number>(number) : 0;
  event.callback = callback;

  const int base = lua_gettop(L);
  if (!pushCachedFunction(L, dispatchPresence)) {
    printCallbackError(L, callback);
  } else {
    lua_pushlightuserdata(L, const_cast<StanzaEvent*>(&event));
    const int status = lua_pcall(L, 1, 0, 0);
    endLazyText();
    if (status != 0) printCallbackError(L, callback);
  }
  lua_settop(L, base);
}
