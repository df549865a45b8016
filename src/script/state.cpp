#include "script/state.h"

#include <cmath>
#include <ctime>
#include <new>

#include "script/clock.h"
#include "script/iq_requests.h"
#include "script/timers.h"

lua_State* L = nullptr;

StateData::StateData() : settings(builtInSettings()), timers(new TimerQueue), iqRequests(new IqRequests) {}
StateData::~StateData() = default;

namespace {

char dataKey;

int destroyData(lua_State* L) {
  static_cast<StateData*>(lua_touserdata(L, 1))->~StateData();
  return 0;
}

// os.time() and os.clock() on the virtual clock; os.time with a date table
// is the library's own.
int virtualTime(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
  }
  lua_pushnumber(L, std::floor(lua_tonumber(L, lua_upvalueindex(2)) + virtualSecondsElapsed()));
  return 1;
}

int virtualCpuClock(lua_State* L) {
  lua_pushnumber(L, virtualSecondsElapsed());
  return 1;
}

int setUp(lua_State* L) {
  luaL_openlibs(L);
  void* memory = lua_newuserdata(L, sizeof(StateData));
  StateData* data = nullptr;
  try {
    data = new (memory) StateData;
  } catch (const std::bad_alloc&) {
    data = nullptr;
  }
  if (!data) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, destroyData);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &dataKey);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);

  if (clockIsVirtual()) {
    lua_getglobal(L, "os");
    lua_getfield(L, -1, "time");
    lua_pushnumber(L, static_cast<lua_Number>(std::time(nullptr)));
    lua_pushcclosure(L, virtualTime, 2);
    lua_setfield(L, -2, "time");
    lua_pushcfunction(L, virtualCpuClock);
    lua_setfield(L, -2, "clock");
    lua_pop(L, 1);
  }
  return 0;
}

}  // namespace

lua_State* newScriptState(lua_Alloc allocate) {
  lua_State* state = allocate ? lua_newstate(allocate, nullptr) : luaL_newstate();
  if (!state) return nullptr;
  if (lua_cpcall(state, setUp, nullptr) != 0) {
    lua_close(state);
    return nullptr;
  }
  return state;
}

StateData& stateData(lua_State* L) {
  lua_pushlightuserdata(L, &dataKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* data = static_cast<StateData*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *data;
}
