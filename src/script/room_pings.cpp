#include "script/room_pings.h"

#include <gloox/tag.h>

#include "script/iq_requests.h"
#include "xml/xml_text.h"

RoomPingAnswer readRoomPingAnswer(const IqAnswer& answer) {
  if (answer.type == "result") return RoomPingAnswer::In;
  if (answer.type != "error") return RoomPingAnswer::Unknown;  // no answer in time, or no connection
  const std::string& condition = answer.condition;
  // The room passed the ping on to the occupant's own address, which does not
  // answer pings, or refused it as it refuses pings between occupants: either
  // way the bot is in.
  if (condition == "service-unavailable" || condition == "feature-not-implemented" || condition == "item-not-found")
    return RoomPingAnswer::In;
  // The room's server was not reached: that says nothing about the room.
  if (condition == "remote-server-not-found" || condition == "remote-server-timeout") return RoomPingAnswer::Unknown;
  return RoomPingAnswer::Out;  // not-acceptable above all
}

void sendRoomPing(lua_State* L, const std::string& from, const std::string& occupant, double timeoutSeconds) {
  gloox::Tag iq("iq");
  iq.addAttribute("type", "get");
  iq.addAttribute("to", occupant);
  iq.addAttribute("from", from);
  new gloox::Tag(&iq, "ping", "xmlns", "urn:xmpp:ping");
  sendIqRequest(L, iq.xml(), timeoutSeconds, [L, from, occupant](const IqAnswer& answer) {
    roomPingAnswered(L, from, occupant, readRoomPingAnswer(answer));
  });
}
