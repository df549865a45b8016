// Rooms that stay joined: JoinRoom, LeaveRoom and Rooms, and the program's
// side of keeping them. A kept room is joined again after every new
// connection, after a kick or a shutdown of the room, after a refused join
// and after a failed self-ping (XEP-0410), with waits that grow from 1 s to
// 60 s and start over once a join is confirmed. A new room is made an
// instant room before the script hears of it.
//
// The kept rooms belong to the process, not to a script state: a state that
// replaces another finds them still joined, and the callbacks onRoomJoined
// and onRoomLeft go to whatever state is passed in. Times are on the
// script's clock.
#pragma once

#include <lua.hpp>

namespace gloox {
class Tag;
}

// Sets JoinRoom, LeaveRoom and Rooms as globals.
void installRooms(lua_State* L);

int lcJoinRoom(lua_State* L);   // JoinRoom(room, nick [, options]) -> true, or nil and why
int lcLeaveRoom(lua_State* L);  // LeaveRoom(room [, from]) -> true, or nil and why
int lcRooms(lua_State* L);      // Rooms([from]) -> {room = nick, ...}

// A presence that arrived, after onPresence saw it: a kept room's answer to
// a join, or news that the bot is out of it.
void handleRoomPresence(lua_State* L, const gloox::Tag& presence);

// The connection's handshake was accepted and onConnect has run: every kept
// room that is not being joined is joined.
void roomsConnected(lua_State* L);

// The connection ended: the rooms the bot was in hear `disconnected`, and all
// wait for the next connection.
void roomsDisconnected(lua_State* L);

// When the next rejoin or self-ping is due, in microseconds on the script's
// clock, or -1 when none is.
long long nextRoomDue();

// Runs the rejoins and self-pings that are due.
void runDueRooms(lua_State* L);

// Runs the onRoomLeft calls that LeaveRoom left for after the callback that
// called it.
void runRoomsLeft(lua_State* L);
