/*
 * Counts each stanza, then hands it to the dispatcher of its kind. The dispatchers share two
 * helpers here: one fills the fields every event has, the other prepares the Lua stack with the
 * key table and the callback. The event holds views, so the received text must outlive it.
 */
#include "connection/dispatch.h"

#include "connection/event_table.h"
#include "script/call.h"
#include "script/metrics.h"

namespace {

// Only its address counts: as light userdata it is a registry key that no other code can hit by
// chance.
char keysKey;

}  // namespace

void dispatchStanza(lua_State* L, StanzaKind kind, const gloox::Tag& stanza, std::string_view text, Output& out) {
  countReceived(static_cast<MetricKind>(kind));  // the same order of kinds
  switch (kind) {
    case StanzaKind::Message: return dispatchMessage(L, stanza, text, out);
    case StanzaKind::Presence: return dispatchPresence(L, stanza, text, out);
    case StanzaKind::Iq: return dispatchIq(L, stanza, text, out);
  }
}

void fillCommonFields(StanzaEvent& event, const gloox::Tag& stanza, std::string_view text) {
  const Address sender = splitAddress(attributeOrEmpty(stanza, "from"));
  event.fromFull = sender.full;
  event.fromBare = sender.bare;
  event.to = splitAddress(attributeOrEmpty(stanza, "to")).full;
  event.id = attributeOrEmpty(stanza, "id");
  event.xml = text;
}

const StanzaEvent& beginEvent(lua_State* L, bool quietLookup) {
  const auto* event = static_cast<const StanzaEvent*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushlightuserdata(L, &keysKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, 1)) {
    static const char* const keys[] = {"body", "fromFull", "fromBare", "to", "type", "ntype", "id", "thread",
                                       "subject", "lang", "show", "status", "priority", "name", "ns"};
    static_assert(sizeof keys / sizeof keys[0] == kEventKeyCount, "one text for every event key");
    lua_pop(L, 1);
    lua_createtable(L, kEventKeyCount, 0);
    for (int i = 0; i < kEventKeyCount; ++i) {
      lua_pushstring(L, keys[i]);
      lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, &keysKey);
    lua_pushvalue(L, -2);
    // The registry gets a copy of the reference and the table itself stays at index 1, so a later
    // call on this state finds it ready.
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  if (quietLookup) pushGlobalQuietly(L, event->callback);
  else lua_getglobal(L, event->callback);
  return *event;
}
