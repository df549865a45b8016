// The self-pings of the kept rooms (XEP-0410): a ping to the bot's own
// occupant address, sent as one of the program's own IQ requests, and what
// its answer says about whether the bot is still in the room.
#pragma once

#include <string>

#include <lua.hpp>

struct IqAnswer;

enum class RoomPingAnswer {
  In,       // a result, or an error that only the room's occupants get
  Unknown,  // no answer, or the server could not reach the room: next time
  Out,      // any other error: the room no longer knows the bot
};

// What the end of a self-ping says.
RoomPingAnswer readRoomPingAnswer(const IqAnswer& answer);

// Pings `occupant` (room/nick) from `from`, giving the answer `timeoutSeconds`;
// how it ended goes to roomPingAnswered.
void sendRoomPing(lua_State* L, const std::string& from, const std::string& occupant, double timeoutSeconds);

// Defined by the rooms: what the answer to a self-ping said.
void roomPingAnswered(lua_State* L, const std::string& from, const std::string& occupant, RoomPingAnswer answer);
