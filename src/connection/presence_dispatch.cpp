// Incoming presences: the call of onPresence, or of onSubscription for a
// subscription request or answer, with an event table. There is no reply; a
// script answers through the script functions.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gloox/tag.h>

#include "connection/dispatch.h"
#include "connection/event_table.h"
#include "script/call.h"
#include "script/rooms.h"
#include "script/stanza_types.h"
#include "script/console_lines.h"

namespace {

int callOnPresence(lua_State* L) {
  const StanzaEvent& event = beginEvent(L, false);
  if (!lua_isfunction(L, 2)) return 0;
  lua_createtable(L, 0, 11);
  setEventText(L, kBody, "");
  setEventText(L, kFromFull, event.fromFull);
  setEventText(L, kFromBare, event.fromBare);
  setEventText(L, kTo, event.to);
  lua_pushinteger(L, event.type);
  setEventField(L, kNtype);
  setEventText(L, kType, event.typeText);
  setEventText(L, kId, event.id);
  setEventText(L, kShow, event.show);
  setEventText(L, kStatus, event.status);
  lua_pushnumber(L, event.priority);
  setEventField(L, kPriority);
  setLazyText(L, event.xml);
  lua_call(L, 1, 0);
  return 0;
}

bool isSubscription(const std::string* type) {
  return type && (*type == "subscribe" || *type == "subscribed" || *type == "unsubscribe" || *type == "unsubscribed");
}

}  // namespace

void dispatchPresence(lua_State* L, const gloox::Tag& stanza, std::string_view text, Output&) {
  const std::string* type = findAttribute(stanza, "type");  // absent and empty differ here
  const bool subscription = isSubscription(type);
  const char* callback = subscription ? "onSubscription" : "onPresence";
  ScriptCall call(L, callback);
  call.guard([&] {
    if (subscription) {
      // A script without onSubscription sees nothing of these; a lookup that
      // raises counts as without.
      if (!isFunctionGlobal(L, callback)) return;
      printLine(LineKind::Event, {"Subscription."});
    } else {
      printLine(LineKind::Event, {"Presence."});
    }
    StanzaEvent event;
    fillCommonFields(event, stanza, text);
    event.callback = callback;
    event.type = presenceTypeCode(type);
    event.typeText = type ? std::string_view(*type) : std::string_view();
    const std::string show = defaultChildText(stanza, "show");
    const std::string status = defaultChildText(stanza, "status");
    const std::string priority = defaultChildText(stanza, "priority");
    event.show = show;
    event.status = status;
    char* end = nullptr;
    const long number = std::strtol(priority.c_str(), &end, 10);
    event.priority = end && end != priority.c_str() && *end == '\0' ? static_cast<lua_Number>(number) : 0;
    call.run(callOnPresence, &event);
  });
  // A kept room's news, once the script has seen the presence as any other.
  if (!subscription) call.guard([&] { handleRoomPresence(L, stanza); });
}
