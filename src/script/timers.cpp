#include "script/timers.h"

#include <chrono>
#include <cmath>
#include <new>
#include <queue>
#include <unordered_map>
#include <vector>

#include "script/script_text.h"

namespace {

using Clock = std::chrono::steady_clock;

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Entry {
  long long due;       // microseconds on the steady clock
  unsigned long long order;  // creation order: the earlier first at the same time
  long long id;
  bool operator>(const Entry& other) const { return due != other.due ? due > other.due : order > other.order; }
};

std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
// The order number of each pending timer's live entry; entries of cancelled
// or renewed timers stay in the queue until they come up, and are skipped.
std::unordered_map<long long, unsigned long long> pending;
unsigned long long nextOrder = 0;
long long nextId = 0;

// The registry table that holds each pending timer's function by its id.
char functionsKey;

void pushFunctions(lua_State* L) {
  lua_pushlightuserdata(L, &functionsKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, &functionsKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Queues timer `id` to run `delay` microseconds from now. False when memory
// ran out (nothing is queued then).
bool schedule(long long id, long long delay) {
  try {
    const Entry entry{nowMicros() + delay, nextOrder++, id};
    pending[id] = entry.order;
    queue.push(entry);
    return true;
  } catch (const std::bad_alloc&) {
    pending.erase(id);
    return false;
  }
}

long long delayOf(lua_Number seconds) { return std::llround(seconds * 1000.0) * 1000; }

// A timer's id passes through lua_cpcall as light userdata.
void* asUserdata(long long id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
long long idAt(lua_State* L, int index) {
  return static_cast<long long>(reinterpret_cast<intptr_t>(lua_touserdata(L, index)));
}

// Drops the function of timer `id` from the registry table.
void forgetFunction(lua_State* L, long long id) {
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Runs the timer whose id is light userdata 1. When its function returns a
// number > 0 it runs again that many seconds later; otherwise it is over.
int runTimer(lua_State* L) {
  const long long id = idAt(L, 1);
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_rawget(L, -2);
  if (!lua_isfunction(L, -1)) return 0;
  lua_call(L, 0, 1);
  const lua_Number again = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
  if (again > 0 && std::isfinite(again)) {
    // Under the same id; its function stays where it is.
    if (!schedule(id, delayOf(again))) {
      lua_pushliteral(L, "not enough memory");
      lua_error(L);
    }
    return 0;
  }
  forgetFunction(L, id);
  return 0;
}

// A timer whose function failed is over too.
int forgetTimer(lua_State* L) {
  forgetFunction(L, idAt(L, 1));
  return 0;
}

}  // namespace

int lcAfter(lua_State* L) {
  const lua_Number seconds = luaL_checknumber(L, 1);
  luaL_argcheck(L, seconds >= 0 && std::isfinite(seconds), 1, "a number of seconds >= 0 expected");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const long long id = ++nextId;
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  if (!schedule(id, delayOf(seconds))) {
    forgetFunction(L, id);
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  lua_pushnumber(L, static_cast<lua_Number>(id));
  return 1;
}

int lcCancelTimer(lua_State* L) {
  const lua_Number number = luaL_checknumber(L, 1);
  const long long id = static_cast<long long>(number);
  const bool wasPending = static_cast<lua_Number>(id) == number && pending.erase(id) > 0;
  if (wasPending) forgetFunction(L, id);
  lua_pushboolean(L, wasPending);
  return 1;
}

long long microsecondsUntilNextTimer() {
  while (!queue.empty()) {
    const Entry& top = queue.top();
    const auto live = pending.find(top.id);
    if (live != pending.end() && live->second == top.order) {
      const long long left = top.due - nowMicros();
      return left > 0 ? left : 0;
    }
    queue.pop();  // cancelled or renewed
  }
  return -1;
}

void runDueTimers(lua_State* L) {
  const long long now = nowMicros();
  const unsigned long long madeBefore = nextOrder;
  while (!queue.empty()) {
    const Entry top = queue.top();
    if (top.due > now || top.order >= madeBefore) break;
    queue.pop();
    const auto live = pending.find(top.id);
    if (live == pending.end() || live->second != top.order) continue;
    pending.erase(live);
    const int base = lua_gettop(L);
    if (lua_cpcall(L, runTimer, asUserdata(top.id)) != 0) {
      printCallbackError(L, "After");
      lua_cpcall(L, forgetTimer, asUserdata(top.id));  // an error here leaves only its value, dropped below
    }
    lua_settop(L, base);
  }
}
