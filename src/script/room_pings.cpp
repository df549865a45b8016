#include "script/room_pings.h"

#include <map>
#include <utility>

#include <gloox/tag.h>

#include "script/output.h"
#include "script/state.h"

namespace {

const char kStanzaErrors[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

struct Ping {
  std::string from;
  std::string occupant;
};

// The pings out, by id.
std::map<std::string, Ping> pending;
unsigned long long nextId = 0;

}  // namespace

RoomPingAnswer readRoomPingAnswer(const gloox::Tag& iq) {
  if (iq.findAttribute("type") == "result") return RoomPingAnswer::In;
  const gloox::Tag* error = iq.findChild("error");
  if (!error) return RoomPingAnswer::Out;  // an error without a condition still is one
  for (const gloox::Tag* child : error->children()) {
    if (child->xmlns() != kStanzaErrors || child->name() == "text") continue;
    const std::string& condition = child->name();
    // The room passed the ping on to the occupant's client, which does not
    // answer pings, or refused it as it does for pings between occupants:
    // either way the bot is in.
    if (condition == "service-unavailable" || condition == "feature-not-implemented" || condition == "item-not-found")
      return RoomPingAnswer::In;
    // The room's server was not reached: that says nothing about the room.
    if (condition == "remote-server-not-found" || condition == "remote-server-timeout") return RoomPingAnswer::Unknown;
    return RoomPingAnswer::Out;
  }
  return RoomPingAnswer::Out;
}

void sendRoomPing(lua_State* L, const std::string& from, const std::string& occupant) {
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.from == from && it->second.occupant == occupant) it = pending.erase(it);
    else ++it;
  }
  const std::string id = "room-ping-" + std::to_string(++nextId);
  gloox::Tag iq("iq");
  iq.addAttribute("type", "get");
  iq.addAttribute("id", id);
  iq.addAttribute("to", occupant);
  iq.addAttribute("from", from);
  new gloox::Tag(&iq, "ping", "xmlns", "urn:xmpp:ping");
  Output* out = stateData(L).output;
  if (out && out->sendStanza(iq.xml())) pending.emplace(id, Ping{from, occupant});
}

bool handleRoomPingAnswer(lua_State* L, const gloox::Tag& iq) {
  const auto found = pending.find(iq.findAttribute("id"));
  if (found == pending.end() || iq.findAttribute("from") != found->second.occupant) return false;
  const Ping ping = std::move(found->second);
  pending.erase(found);
  roomPingAnswered(L, ping.from, ping.occupant, readRoomPingAnswer(iq));
  return true;
}

void forgetRoomPings() { pending.clear(); }
