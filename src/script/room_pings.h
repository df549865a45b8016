// The self-pings of the kept rooms (XEP-0410): a ping to the bot's own
// occupant address, and what its answer says about whether the bot is still
// in the room.
#pragma once

#include <string>

#include <lua.hpp>

namespace gloox {
class Tag;
}

enum class RoomPingAnswer {
  In,       // a result, or an error that only the room's occupants get
  Unknown,  // no answer, or the server could not reach the room: next time
  Out,      // any other error: the room no longer knows the bot
};

// What the answer `iq` (a result or an error) says.
RoomPingAnswer readRoomPingAnswer(const gloox::Tag& iq);

// Pings `occupant` (room/nick) from `from`. Its answer goes to
// roomPingAnswered; a ping that gets none is forgotten when the next one to
// the same occupant goes out.
void sendRoomPing(lua_State* L, const std::string& from, const std::string& occupant);

// True when `iq` answers a pending self-ping, which is then over.
bool handleRoomPingAnswer(lua_State* L, const gloox::Tag& iq);

// Forgets every pending self-ping: the connection they went out on ended.
void forgetRoomPings();

// Defined by the rooms: what the answer to a self-ping said.
void roomPingAnswered(lua_State* L, const std::string& from, const std::string& occupant, RoomPingAnswer answer);
