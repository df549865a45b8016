#include "script/call.h"

#include <csignal>
#include <cstdio>

#include <time.h>

#include "script/metrics.h"
#include "script/script_text.h"

namespace {

bool flushBeforeCalls = false;

// Calls in progress (a callback may call Sleep, never another callback, but
// a quiet lookup runs inside a setting's read), and the interruption asked
// for by a stop signal: the monotonic time after which the running call ends.
volatile std::sig_atomic_t depth = 0;
lua_State* volatile running = nullptr;
volatile long long interruptAt = 0;  // nanoseconds; 0: none asked for

long long monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void interruptHook(lua_State* L, lua_Debug*) {
  if (interruptAt == 0 || monotonicNanos() < interruptAt) return;
  lua_sethook(L, nullptr, 0, 0);
  interruptAt = 0;
  lua_pushliteral(L, "interrupted");
  lua_error(L);
}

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
  running = L_;
  ++depth;
  const long long started = name_ ? metricsNow() : 0;
  const int status = lua_pcall(L_, 1, LUA_MULTRET, 0);
  if (name_) countCall(name_, started, status != 0);
  --depth;
  running = outer;
  if (depth == 0) lazyTable = nullptr;
  if (status == 0) return true;
  if (name_) printCallbackError(L_, name_);
  lua_settop(L_, base_);
  return false;
}

void ScriptCall::reportMemoryError() {
  if (name_) std::printf("Error running function `%s': not enough memory", name_);
}

void printCallbackError(lua_State* L, const char* callback) {
  std::printf("Error running function `%s': %s", callback, errorText(L));
  lua_pop(L, 1);
}

void setFlushBeforeCalls(bool flush) { flushBeforeCalls = flush; }

void interruptCallsAfter(double seconds) {
  lua_State* L = running;
  if (depth == 0 || !L) return;
  interruptAt = monotonicNanos() + static_cast<long long>(seconds * 1e9);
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
