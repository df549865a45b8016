#include "script/timers.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "script/call.h"
#include "script/clock.h"
#include "script/state.h"

namespace {

// A delay past this is a timer that never fires (about 146 000 years): the
// due time stays far from overflowing.
constexpr long long kNeverMicros = 1LL << 62;

TimerQueue& timers(lua_State* L) { return *stateData(L).timers; }

// The registry table that holds each pending timer's function by its id.
char functionsKey;

void pushFunctions(lua_State* L) { pushRegistryTable(L, &functionsKey); }

long long delayOf(lua_Number seconds) {
  const double micros = std::round(seconds * 1000.0) * 1000.0;
  return micros < static_cast<double>(kNeverMicros) ? static_cast<long long>(micros) : kNeverMicros;
}

// Queues timer `id` to run `delay` microseconds from now. False when memory
// ran out (nothing is queued then).
bool schedule(lua_State* L, long long id, long long delay) {
  TimerQueue& t = timers(L);
  try {
    const TimerQueue::Entry entry{clockMicros() + delay, t.nextOrder++, id};
    t.pending[id] = entry.order;
    t.queue.push(entry);
    return true;
  } catch (const std::bad_alloc&) {
    t.pending.erase(id);
    return false;
  }
}

// Cancelled and renewed timers leave their entries in the queue until they
// come up. When these outnumber the live ones, the queue is made again from
// the live ones, so that many short-lived timers with long delays (request
// timeouts) keep the queue as small as what is pending.
void dropStaleEntries(TimerQueue& t) {
  if (t.queue.size() < 1024 || t.queue.size() < 2 * t.pending.size()) return;
  std::vector<TimerQueue::Entry> live;
  live.reserve(t.pending.size());
  while (!t.queue.empty()) {
    const TimerQueue::Entry& top = t.queue.top();
    const auto found = t.pending.find(top.id);
    if (found != t.pending.end() && found->second == top.order) live.push_back(top);
    t.queue.pop();
  }
  t.queue = decltype(t.queue)(std::greater<TimerQueue::Entry>(), std::move(live));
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
// number > 0 and did not cancel it, it runs again that many seconds later
// under the same id; otherwise it is over. A timer whose function fails is
// over too.
int runTimer(lua_State* L) {
  TimerQueue& t = timers(L);
  const long long id = t.running;
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_rawget(L, -2);
  if (!lua_isfunction(L, -1)) return 0;
  // Forgotten first, so that an error leaves nothing behind; kept again
  // below when it repeats.
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_pushnil(L);
  lua_rawset(L, -4);
  lua_pushvalue(L, -1);
  lua_call(L, 0, 1);
  const lua_Number again = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
  if (again > 0 && !t.runningCancelled) {  // NaN is not > 0
    lua_pop(L, 1);
    lua_pushnumber(L, static_cast<lua_Number>(id));
    lua_insert(L, -2);
    lua_rawset(L, -3);  // kept again under its id
    if (!schedule(L, id, delayOf(again))) {
      forgetFunction(L, id);
      lua_pushliteral(L, "not enough memory");
      lua_error(L);
    }
  }
  return 0;
}

}  // namespace

int lcAfter(lua_State* L) {
  const lua_Number seconds = luaL_checknumber(L, 1);
  luaL_argcheck(L, seconds >= 0, 1, "a number of seconds >= 0 expected");  // NaN fails too
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const long long id = ++timers(L).nextId;
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(id));
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  if (!schedule(L, id, delayOf(seconds))) {
    forgetFunction(L, id);
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  lua_pushnumber(L, static_cast<lua_Number>(id));
  return 1;
}

int lcCancelTimer(lua_State* L) {
  const lua_Number number = luaL_checknumber(L, 1);
  TimerQueue& t = timers(L);
  bool wasPending = false;
  // Ids are whole numbers from 1 up; anything else names no timer, and is
  // never converted.
  if (number >= 1 && number <= static_cast<lua_Number>(t.nextId) && std::floor(number) == number) {
    const long long id = static_cast<long long>(number);
    if (id == t.running) {
      wasPending = !t.runningCancelled;
      t.runningCancelled = true;  // cancelling wins over the number it returns
    } else {
      wasPending = t.pending.erase(id) > 0;
      if (wasPending) forgetFunction(L, id);
    }
  }
  lua_pushboolean(L, wasPending);
  return 1;
}

long long addProgramTimer(lua_State* L, double seconds, std::function<void()> fire) {
  TimerQueue& t = timers(L);
  const long long id = --t.nextProgramId;
  try {
    t.programTimers.emplace(id, std::move(fire));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!schedule(L, id, delayOf(seconds))) {
    t.programTimers.erase(id);
    return 0;
  }
  return id;
}

void cancelProgramTimer(lua_State* L, long long id) {
  TimerQueue& t = timers(L);
  if (t.programTimers.erase(id) == 0) return;
  t.pending.erase(id);
  try {
    dropStaleEntries(t);
  } catch (const std::bad_alloc&) {
    // The entries stay until they come up.
  }
}

long long nextTimerDue(lua_State* L) {
  TimerQueue& t = timers(L);
  while (!t.queue.empty()) {
    const TimerQueue::Entry& top = t.queue.top();
    const auto live = t.pending.find(top.id);
    if (live != t.pending.end() && live->second == top.order) return top.due;
    t.queue.pop();  // cancelled or renewed
  }
  return -1;
}

void runDueTimers(lua_State* L) {
  TimerQueue& t = timers(L);
  const long long now = clockMicros();
  const unsigned long long madeBefore = t.nextOrder;
  while (!t.queue.empty()) {
    const TimerQueue::Entry top = t.queue.top();
    if (top.due > now || top.order >= madeBefore) break;
    t.queue.pop();
    const auto live = t.pending.find(top.id);
    if (live == t.pending.end() || live->second != top.order) continue;
    t.pending.erase(live);
    if (top.id < 0) {
      const auto program = t.programTimers.find(top.id);
      if (program == t.programTimers.end()) continue;
      const std::function<void()> fire = std::move(program->second);
      t.programTimers.erase(program);
      fire();
      continue;
    }
    t.running = top.id;
    t.runningCancelled = false;
    ScriptCall call(L, "After");
    call.run(runTimer, nullptr);
    t.running = 0;
  }
}
