// The one script state of the process, and what the program keeps for it:
// its settings, where what it sends goes, and its timers. They live with the
// state, in its registry, so that nothing of one state is another's.
#pragma once

#include <memory>

#include <lua.hpp>

#include "script/settings.h"
#include "script/store/store.h"

class Output;
struct TimerQueue;
struct HttpTransfers;
struct IqRequests;

// The script state. Set at start-up; a reload (SIGHUP) puts a new one in its
// place and closes the old.
extern lua_State* L;

struct StateData {
  StateData();
  ~StateData();
  Settings settings;
  Output* output = nullptr;  // none: what the script sends is dropped
  std::unique_ptr<TimerQueue> timers;
  lua_State* main = nullptr;            // the state's main thread
  std::unique_ptr<HttpTransfers> http;  // made by the first HttpRequest
  bool httpStopped = false;             // a stop dropped the transfers: no new ones
  std::unique_ptr<IqRequests> iqRequests;  // the pending SendIq requests
  StoreWrites storeWrites;  // this handling's, until its commit
};

// A new state with the standard libraries and its data, or nullptr when
// memory runs out. With a virtual clock, os.time and os.clock follow it.
// `allocate` replaces the engine's own allocator (for tests).
lua_State* newScriptState(lua_Alloc allocate = nullptr);

// Closes a state made by newScriptState(): its data, its timers and
// everything else it kept go with it.
void closeScriptState(lua_State* state);

// Caps what a state made with the program's allocator may hold
// (BotMemoryLimit); 0: no cap. An allocation past it fails as the engine's
// "not enough memory".
void setMemoryLimit(lua_State* state, double mebibytes);

// A full garbage collection, past the cap for as long as it takes: after a
// failed allocation, what the failed call left behind goes at once (the
// engine would not collect it before an allocation succeeds).
void collectAllGarbage(lua_State* state);

// What the program keeps for a state made by newScriptState().
StateData& stateData(lua_State* L);

// Pushes the table the registry keeps under the light userdata `key`, made
// (empty) the first time. It may allocate, so it is for protected code.
void pushRegistryTable(lua_State* L, void* key);

// The component's own address: the domain in use.
inline const char* componentDomain() { return stateData(L).settings.domain.c_str(); }
