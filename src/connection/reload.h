// The live reload (SIGHUP, `systemctl reload`): bot.lua loaded into a new
// script state that takes the old one's place between two events, and the
// settings that act on the whole process.
#pragma once

#include <lua.hpp>

struct Settings;

// Puts into effect what the settings of `L` say for the whole process:
// BotCallbackLimit, BotMemoryLimit and BotLog.
void applyOperatingSettings(lua_State* L);

// Loads bot.lua into a new state and runs its main chunk and settings. When
// that fails, prints "Reload failed: <why>" and leaves everything as it was.
// Otherwise prints "Reloaded bot.lua." (with the connection settings that
// changed), closes the old state, with its timers and whatever else it had
// pending, and makes the new one the process's state, with the old one's
// output. Connection settings (BotPass, BotDomain, BotServer, BotPort) keep
// their values in use until takeNextConnectionSettings() hands the new
// ones over. True when the new state is in place.
bool reloadScript();

// Before a connection attempt: when a reload changed the connection
// settings, writes them into `settings` and returns true (the connection
// must then be made anew from them).
bool takeNextConnectionSettings(Settings& settings);

// The connect sequence for a state that comes in while the connection is
// up: its script interface, BotDomain, then its onConnect when it has one.
int connectReloadedState(lua_State* L);
