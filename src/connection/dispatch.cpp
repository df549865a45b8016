// What the dispatchers share: the cached dispatch functions, quiet lookups of
// the newer globals, and the text form of the stanza in hand.
#include "connection/dispatch.h"

#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/stanza_router.h"

namespace {

// Makes the C function at light userdata 1 and keeps it in the registry,
// under its own address.
int cacheFunction(lua_State* L) {
  void* address = lua_touserdata(L, 1);
  lua_pushcfunction(L, reinterpret_cast<lua_CFunction>(address));
  lua_rawset(L, LUA_REGISTRYINDEX);  // key: the light userdata at 1
  return 0;
}

}  // namespace

bool pushCachedFunction(lua_State* L, lua_CFunction function) {
  void* address = reinterpret_cast<void*>(function);
  lua_pushlightuserdata(L, address);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  // Made once, in protected mode like every allocation in the script state.
  if (lua_cpcall(L, cacheFunction, address) != 0) return false;
  lua_pushlightuserdata(L, address);
  lua_rawget(L, LUA_REGISTRYINDEX);
  return true;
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

int isFunctionGlobal(lua_State* L) {
  pushGlobalQuietly(L, static_cast<const char*>(lua_touserdata(L, 1)));
  lua_pushboolean(L, lua_isfunction(L, -1));
  return 1;
}

std::string_view stanzaText(const gloox::Tag& stanza, std::string& own) {
  if (theComponent) {
    if (const std::string* text = theComponent->currentText()) return *text;
  }
  own = stanza.xml();
  return own;
}
