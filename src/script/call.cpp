#include "script/call.h"

#include <csignal>
#include <cstdio>

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "script/clock.h"
#include "script/console_lines.h"
#include "script/metrics.h"
#include "script/script_text.h"
#include "script/state.h"

namespace {

bool flushBeforeCalls = false;

// Calls in progress (a callback may call Sleep, never another callback, but
// a quiet lookup runs inside a setting's read), and the interruption asked
// for by a stop signal: the monotonic time after which the running call ends.
volatile std::sig_atomic_t depth = 0;
lua_State* volatile running = nullptr;
volatile long long interruptAt = 0;  // nanoseconds; 0: none asked for

// The CPU time one outermost call may take (BotCallbackLimit). A timer on
// the thread's CPU clock ticks kTicksPerLimit times per limit, and only
// while the thread runs; the tick that finds one and the same call running
// for more than kTicksPerLimit ticks ends it the way a stop does. So a call
// costs no system call, an idle bot gets no tick, and a call is ended
// between its limit and 1/kTicksPerLimit past it. Once the limit is reached,
// the hook raises at every check until the call has ended, so that a pcall
// in the script cannot swallow it.
constexpr int kTicksPerLimit = 20;
double callbackLimit = 0;  // seconds; 0: no limit
timer_t tickTimer;
bool tickTimerMade = false;
volatile std::sig_atomic_t callNumber = 0;  // counts the outermost calls
std::sig_atomic_t tickedCall = 0;           // the call the last tick found running
int ticksInCall = 0;
volatile std::sig_atomic_t overBudget = 0;

// Lua 5.1 keeps a hook for each coroutine of its own, so the coroutines a
// script makes get a hook that checks for an interruption every kCheckEvery
// instructions: a loop inside one is ended too. (LuaJIT's hook is the same
// for all of them.) The script's own thread runs without one, which costs
// the interpreter a fifth to a third of its speed, until one is due.
constexpr int kCheckEvery = 10000;

void interruptHook(lua_State* L, lua_Debug*);

void interruptHook(lua_State* L, lua_Debug*) {
  if (overBudget) {
    lua_pushfstring(L, "callback ran past its %f s limit", static_cast<lua_Number>(callbackLimit));
    lua_error(L);
  }
  if (interruptAt == 0 || steadyNanos() < interruptAt) return;
  lua_sethook(L, nullptr, 0, 0);
  interruptAt = 0;
  lua_pushliteral(L, "interrupted");
  lua_error(L);
}

void onTick(int) {
  lua_State* L = running;
  if (depth == 0 || !L) return;
  if (callNumber != tickedCall) {
    tickedCall = callNumber;
    ticksInCall = 0;
  }
  if (++ticksInCall <= kTicksPerLimit || overBudget) return;
  overBudget = 1;
  lua_sethook(L, interruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

// Makes the timer, once: its signal goes to this thread, the one that runs
// the script.
bool makeTickTimer() {
  if (tickTimerMade) return true;
  struct sigaction action = {};
  action.sa_handler = onTick;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGVTALRM, &action, nullptr) != 0) return false;
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGVTALRM;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  tickTimerMade = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &tickTimer) == 0;
  return tickTimerMade;
}

#ifndef LUAJIT_VERSION
// coroutine.create as the library has it, with the hook.
int createWatched(lua_State* L) {
  lua_State* thread = lua_newthread(L);
  luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
  lua_pushvalue(L, 1);
  lua_xmove(L, thread, 1);
  lua_sethook(thread, interruptHook, LUA_MASKCOUNT, kCheckEvery);
  return 1;
}

// coroutine.wrap: the library's own resuming function (upvalue 1) around a
// coroutine made by createWatched.
int wrapWatched(lua_State* L) {
  createWatched(L);
  lua_pushcclosure(L, lua_tocfunction(L, lua_upvalueindex(1)), 1);
  return 1;
}

#endif

// The event table whose `xml` can still be made, and its text.
const void* lazyTable = nullptr;
std::string_view lazyText;
char lazyMetatableKey;

// __index of event tables: `xml` of the table in hand, stored on first read.
int readLazyText(lua_State* L) {
  if (lua_topointer(L, 1) != lazyTable || lua_type(L, 2) != LUA_TSTRING ||
      std::string_view(lua_tostring(L, 2)) != "xml") {
    return 0;
  }
  lua_pushlstring(L, lazyText.empty() ? "" : lazyText.data(), lazyText.size());
  lua_pushliteral(L, "xml");
  lua_pushvalue(L, -2);
  lua_rawset(L, 1);
  return 1;
}

// Makes the C function at light userdata 1 and keeps it in the registry,
// under its own address.
int cacheFunction(lua_State* L) {
  lua_pushcfunction(L, reinterpret_cast<lua_CFunction>(lua_touserdata(L, 1)));
  lua_rawset(L, LUA_REGISTRYINDEX);  // key: the light userdata at 1
  return 0;
}

// Pushes `function`, made once and kept in the registry, so that calling it
// for every stanza allocates nothing outside protected mode. When it cannot
// be made (memory), pushes the error value instead and returns false.
bool pushCachedFunction(lua_State* L, lua_CFunction function) {
  void* address = reinterpret_cast<void*>(function);
  lua_pushlightuserdata(L, address);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  if (lua_cpcall(L, cacheFunction, address) != 0) return false;
  lua_pushlightuserdata(L, address);
  lua_rawget(L, LUA_REGISTRYINDEX);
  return true;
}

}  // namespace

bool ScriptCall::run(lua_CFunction function, void* data) {
  lua_settop(L_, base_);
  if (!pushCachedFunction(L_, function)) {
    if (name_) printCallbackError(L_, name_);
    lua_settop(L_, base_);
    return false;
  }
  lua_pushlightuserdata(L_, data);
  if (flushBeforeCalls) std::fflush(stdout);
  lua_State* outer = running;
  if (depth == 0) callNumber = callNumber + 1;
  running = L_;
  ++depth;
  const long long started = name_ ? steadyNanos() : 0;
  const int status = lua_pcall(L_, 1, LUA_MULTRET, 0);
  if (name_) countCall(name_, started, status != 0);
  --depth;
  running = outer;
  if (depth == 0) {
    lazyTable = nullptr;
    if (overBudget) {
      overBudget = 0;
      // A stop's interruption still to come keeps its hook.
      if (interruptAt != 0) lua_sethook(L_, interruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1000);
      else lua_sethook(L_, nullptr, 0, 0);
    }
  }
  if (status == 0) return true;
  if (why_) why_->assign(errorText(L_));
  else if (name_) printCallbackError(L_, name_);
  lua_settop(L_, base_);
  // Lua 5.1 collects no garbage when an allocation fails: what the failed
  // callback left behind is collected now, or the next call would fail too.
  if (status == LUA_ERRMEM && depth == 0) collectAllGarbage(L_);
  return false;
}

bool insideScriptCall() { return depth > 0; }

void ScriptCall::reportMemoryError() {
  if (why_) why_->assign("not enough memory");
  else if (name_) printLine(LineKind::Error, {"Error running function `", name_, "': not enough memory"}, "");
}

void printCallbackError(lua_State* L, const char* callback) {
  printLine(LineKind::Error, {"Error running function `", callback, "': ", errorText(L)}, "");
  lua_pop(L, 1);
}

void setCallbackLimit(double seconds) {
  if (seconds == callbackLimit || (seconds <= 0 && !tickTimerMade) || !makeTickTimer()) {
    callbackLimit = seconds;
    return;
  }
  callbackLimit = seconds;
  const double tick = seconds > 0 ? seconds / kTicksPerLimit : 0;
  itimerspec spec = {};
  spec.it_interval.tv_sec = static_cast<time_t>(tick);
  spec.it_interval.tv_nsec = static_cast<long>((tick - static_cast<double>(spec.it_interval.tv_sec)) * 1e9);
  if (tick > 0 && spec.it_interval.tv_sec == 0 && spec.it_interval.tv_nsec == 0) spec.it_interval.tv_nsec = 1;
  spec.it_value = spec.it_interval;  // all zero: disarmed
  timer_settime(tickTimer, 0, &spec, nullptr);
}

void watchCoroutines(lua_State* L) {
#ifndef LUAJIT_VERSION
  lua_getglobal(L, "coroutine");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcfunction(L, createWatched);
  lua_setfield(L, -2, "create");
  // The library's resuming function, taken from a coroutine it wraps.
  lua_getfield(L, -1, "wrap");
  luaL_loadstring(L, "");  // a Lua function to wrap, which it never runs
  lua_call(L, 1, 1);
  lua_pushcclosure(L, wrapWatched, 1);
  lua_setfield(L, -2, "wrap");
  lua_pop(L, 1);
#else
  (void)L;
#endif
}

void setFlushBeforeCalls(bool flush) { flushBeforeCalls = flush; }

void interruptCallsAfter(double seconds) {
  lua_State* L = running;
  if (depth == 0 || !L) return;
  interruptAt = steadyNanos() + static_cast<long long>(seconds * 1e9);
  // As Lua's own interpreter does from its signal handler: the hook is the
  // one thing the running code checks on its own.
  lua_sethook(L, interruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1000);
}

void clearInterrupt() {
  interruptAt = 0;
  if (lua_State* L = running) lua_sethook(L, nullptr, 0, 0);
}

namespace {

int lookUpGlobal(lua_State* L) {
  lua_getglobal(L, static_cast<const char*>(lua_touserdata(L, 1)));
  return 1;
}

}  // namespace

void pushGlobalQuietly(lua_State* L, const char* name) {
  lua_pushcfunction(L, lookUpGlobal);
  lua_pushlightuserdata(L, const_cast<char*>(name));
  if (lua_pcall(L, 1, 1, 0) != 0) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

namespace {

int askIsFunction(lua_State* L) {
  pushGlobalQuietly(L, static_cast<const char*>(lua_touserdata(L, 1)));
  lua_pushboolean(L, lua_isfunction(L, -1));
  return 1;
}

}  // namespace

bool isFunctionGlobal(lua_State* L, const char* name) {
  ScriptCall call(L, nullptr);
  return call.run(askIsFunction, const_cast<char*>(name)) && lua_toboolean(L, -1);
}

void setLazyText(lua_State* L, std::string_view xml) {
  lazyTable = lua_topointer(L, -1);
  lazyText = xml;
  lua_pushlightuserdata(L, &lazyMetatableKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, readLazyText);
    lua_setfield(L, -2, "__index");
    lua_pushlightuserdata(L, &lazyMetatableKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
}
