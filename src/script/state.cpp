#include "script/state.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "script/call.h"
#include "script/clock.h"
#include "script/http_requests.h"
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
  watchCoroutines(L);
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
  data->main = L;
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

namespace {

// The allocator of the script's states: the C library's, with a count of
// what the state holds and a cap on it (BotMemoryLimit). Giving back and
// shrinking always succeed, as the engine needs.
struct MemoryBudget {
  size_t used = 0;
  size_t limit = 0;  // 0: none
};

void* budgetedAllocate(void* ud, void* block, size_t oldSize, size_t newSize) {
  auto* budget = static_cast<MemoryBudget*>(ud);
  if (!block) oldSize = 0;
  if (newSize == 0) {
    std::free(block);
    budget->used -= oldSize;
    return nullptr;
  }
  if (newSize > oldSize && budget->limit != 0 && budget->used - oldSize + newSize > budget->limit) return nullptr;
  void* moved = std::realloc(block, newSize);
  if (moved) budget->used = budget->used - oldSize + newSize;
  else if (newSize <= oldSize) return block;  // the engine counts on a shrink succeeding
  return moved;
}

// What luaL_newstate installs: the message of an error outside protected
// mode, before the process ends.
int panic(lua_State* L) {
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
  return 0;
}

int collect(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

MemoryBudget* budgetOf(lua_State* L) {
  void* ud = nullptr;
  return lua_getallocf(L, &ud) == budgetedAllocate ? static_cast<MemoryBudget*>(ud) : nullptr;
}

}  // namespace

lua_State* newScriptState(lua_Alloc allocate) {
  MemoryBudget* budget = allocate ? nullptr : new (std::nothrow) MemoryBudget;
  if (!allocate && !budget) return nullptr;
  lua_State* state = allocate ? lua_newstate(allocate, nullptr) : lua_newstate(budgetedAllocate, budget);
  if (!state && budget) {
    // A LuaJIT without 64-bit references places its memory itself: no cap
    // can be kept for it.
    delete budget;
    budget = nullptr;
    state = luaL_newstate();
  }
  if (!state) return nullptr;
  if (budget) lua_atpanic(state, panic);
  if (lua_cpcall(state, setUp, nullptr) != 0) {
    closeScriptState(state);
    return nullptr;
  }
  return state;
}

void closeScriptState(lua_State* state) {
  MemoryBudget* budget = budgetOf(state);
  lua_close(state);
  delete budget;
}

void setMemoryLimit(lua_State* state, double mebibytes) {
  if (MemoryBudget* budget = budgetOf(state)) budget->limit = static_cast<size_t>(mebibytes * 1048576.0);
}

StateData& stateData(lua_State* L) {
  lua_pushlightuserdata(L, &dataKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* data = static_cast<StateData*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *data;
}

void collectAllGarbage(lua_State* state) {
  MemoryBudget* budget = budgetOf(state);
  const size_t limit = budget ? budget->limit : 0;
  if (budget) budget->limit = 0;
  lua_cpcall(state, collect, nullptr);  // a finalizer that fails is left at that
  if (budget) budget->limit = limit;
}

void pushRegistryTable(lua_State* L, void* key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}
