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
  static const char* const keys[] = {"body", "fromFull", "fromBare", "to", "type", "ntype", "id", "thread",
                                     "subject", "lang", "show", "status", "priority", "name", "ns"};
  static_assert(sizeof keys / sizeof keys[0] == kEventKeyCount, "one text for every event key");
  lua_createtable(L, kEventKeyCount, 0);
  for (int i = 0; i < kEventKeyCount; ++i) {
    lua_pushstring(L, keys[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_pushcclosure(L, reinterpret_cast<lua_CFunction>(address), 1);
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

namespace {

struct Question {
  const char* name;
  bool answer;
};

int askIsFunction(lua_State* L) {
  auto* question = static_cast<Question*>(lua_touserdata(L, 1));
  pushGlobalQuietly(L, question->name);
  question->answer = lua_isfunction(L, -1);
  return 0;
}

}  // namespace

bool isFunctionGlobal(lua_State* L, const char* name) {
  Question question{name, false};
  const int base = lua_gettop(L);
  if (lua_cpcall(L, askIsFunction, &question) != 0) question.answer = false;
  lua_settop(L, base);
  return question.answer;
}

namespace {

// The event table whose `xml` can still be made, and its text.
const void* lazyTable = nullptr;
std::string_view lazyText;
char metatableKey;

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

}  // namespace

void setLazyText(lua_State* L, std::string_view xml) {
  lazyTable = lua_topointer(L, -1);
  lazyText = xml;
  lua_pushlightuserdata(L, &metatableKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, readLazyText);
    lua_setfield(L, -2, "__index");
    lua_pushlightuserdata(L, &metatableKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
}

void endLazyText() {
  lazyTable = nullptr;
  lazyText = {};
}

std::string_view stanzaText(const gloox::Tag& stanza, std::string& own) {
  if (theComponent) {
    if (const std::string* text = theComponent->currentText()) return *text;
  }
  own = stanza.xml();
  return own;
}
