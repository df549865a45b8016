// The script's timers: After(seconds, fn) and CancelTimer(id). A timer runs
// between stanzas, never inside another callback, in protected mode.
#pragma once

#include <lua.hpp>

int lcAfter(lua_State* L);        // After(seconds, fn) -> id
int lcCancelTimer(lua_State* L);  // CancelTimer(id) -> true if it was pending

// Microseconds until the next pending timer is due (0 when one is due now),
// or -1 when none is pending.
long long microsecondsUntilNextTimer();

// Runs the timers that are due, in the order of their times and, for the
// same time, of their creation; a timer made or renewed meanwhile waits for
// the next call. An error is reported like a callback's, naming After.
void runDueTimers(lua_State* L);
