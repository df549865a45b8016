// The one script state of the process, and what the program keeps for it:
// its settings, where what it sends goes, and its timers. They live with the
// state, in its registry, so that nothing of one state is another's.
#pragma once

#include <memory>

#include <lua.hpp>

#include "script/settings.h"

class Output;
struct TimerQueue;
struct IqRequests;

// The script state. Set once at start-up and never closed.
extern lua_State* L;

struct StateData {
  StateData();
  ~StateData();
  Settings settings;
  Output* output = nullptr;  // none: what the script sends is dropped
  std::unique_ptr<TimerQueue> timers;
  std::unique_ptr<IqRequests> iqRequests;  // the pending SendIq requests
};

// A new state with the standard libraries and its data, or nullptr when
// memory runs out. With a virtual clock, os.time and os.clock follow it.
// `allocate` replaces the engine's own allocator (for tests).
lua_State* newScriptState(lua_Alloc allocate = nullptr);

// What the program keeps for a state made by newScriptState().
StateData& stateData(lua_State* L);

// The component's own address: the domain in use.
inline const char* componentDomain() { return stateData(L).settings.domain.c_str(); }
