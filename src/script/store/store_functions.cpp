#include "script/store/store_functions.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "script/state.h"
#include "script/store/store.h"
#include "script/store/store_value.h"

namespace {

constexpr size_t kMaxKeyBytes = 1024;
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// Argument `index` as a key (or, with `prefix`, as a prefix, which may be
// empty); raises the usual argument error otherwise.
std::string_view keyArgument(lua_State* L, int index, bool prefix = false) {
  size_t length = 0;
  const char* text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
  if (!text || (length == 0 && !prefix) || length > kMaxKeyBytes) {
    luaL_argerror(L, index, prefix ? "a string of at most 1024 bytes expected" : "a non-empty string of at most 1024 bytes expected");
  }
  return std::string_view(text, length);
}

// The store, or the error that there is none.
Store& storeOrRaise(lua_State* L) {
  Store* store = theStore();
  if (!store) luaL_error(L, "no store (BotStore = false)");
  return *store;
}

// Runs `work`, which leaves its error message on the stack and returns -1,
// or returns the number of results it pushed; raises that error, with the
// script's position as luaL_error gives it, once every C++ object of `work`
// is gone. A failed allocation is the memory error.
template <typename Work>
int raising(lua_State* L, Work work) {
  int results = -1;
  try {
    results = work();
  } catch (const std::bad_alloc&) {
    lua_pushliteral(L, "not enough memory");
    results = -1;
  }
  if (results < 0) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
    return lua_error(L);
  }
  return results;
}

int pushError(lua_State* L, const std::string& message) {
  lua_pushlstring(L, message.data(), message.size());
  return -1;
}

// Pushes the value under `key` as the script sees it: its own write of this
// handling, else what the store holds.
int pushCurrent(lua_State* L, Store& store, const std::string& key) {
  const StoreWrites& writes = stateData(L).storeWrites;
  const auto written = writes.find(key);
  std::optional<std::string> json;
  std::string error;
  if (written != writes.end()) json = written->second;
  else if (!store.get(key, json, error)) return pushError(L, error);
  if (!json) {
    lua_pushnil(L);
    return 1;
  }
  if (!pushStoreValue(L, *json)) return pushError(L, "the value under \"" + key + "\" is not JSON");
  return 1;
}

}  // namespace

int lcStoreGet(lua_State* L) {
  const std::string_view key = keyArgument(L, 1);
  Store& store = storeOrRaise(L);
  return raising(L, [&] { return pushCurrent(L, store, std::string(key)); });
}

int lcStoreSet(lua_State* L) {
  const std::string_view key = keyArgument(L, 1);
  storeOrRaise(L);  // only to raise when there is none: the write waits in the state
  lua_settop(L, 2);
  return raising(L, [&] {
    std::optional<std::string> json;
    if (!lua_isnil(L, 2)) {
      std::string text, error;
      if (!encodeStoreValue(L, 2, text, error)) return pushError(L, error);
      json = std::move(text);
    }
    stateData(L).storeWrites[std::string(key)] = std::move(json);
    lua_pushboolean(L, 1);
    return 1;
  });
}

int lcStoreIncr(lua_State* L) {
  const std::string_view key = keyArgument(L, 1);
  const lua_Number by = luaL_optnumber(L, 2, 1);
  luaL_argcheck(L, std::floor(by) == by && std::fabs(by) <= kExactWhole, 2, "a whole number expected");
  Store& store = storeOrRaise(L);
  return raising(L, [&] {
    const std::string name(key);
    const long long n = static_cast<long long>(by);
    StoreWrites& writes = stateData(L).storeWrites;
    long long result = 0;
    std::string error;
    if (store.addsOnItsOwn() && writes.count(name) == 0) {
      // On the server, at once: atomic for every instance.
      if (!store.add(name, n, result, error)) return pushError(L, error);
    } else {
      std::optional<std::string> json;
      const auto written = writes.find(name);
      if (written != writes.end()) json = written->second;
      else if (!store.get(name, json, error)) return pushError(L, error);
      long long current = 0;
      if (json && !storedWholeNumber(*json, current)) {
        return pushError(L, "the value under \"" + name + "\" is not a whole number");
      }
      result = current + n;
      if (std::fabs(static_cast<double>(result)) > kExactWhole) {
        return pushError(L, "the sum under \"" + name + "\" is out of range");
      }
      writes[name] = std::to_string(result);
    }
    lua_pushnumber(L, static_cast<lua_Number>(result));
    return 1;
  });
}

int lcStoreKeys(lua_State* L) {
  const std::string_view prefixText = keyArgument(L, 1, true);
  Store& store = storeOrRaise(L);
  return raising(L, [&] {
    const std::string prefix(prefixText);
    const StoreWrites& writes = stateData(L).storeWrites;
    // The keys this handling deleted may hide committed ones: ask for that
    // many more.
    size_t deleted = 0;
    for (auto it = writes.lower_bound(prefix); it != writes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      if (!it->second) ++deleted;
    }
    std::vector<std::string> committed;
    std::string error;
    if (!store.keys(prefix, kStoreKeysLimit + deleted + 1, committed, error)) return pushError(L, error);
    std::set<std::string> keys(committed.begin(), committed.end());
    for (auto it = writes.lower_bound(prefix); it != writes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      if (it->second) keys.insert(it->first);
      else keys.erase(it->first);
    }
    if (keys.size() > kStoreKeysLimit) {
      return pushError(L, "more than 10000 keys begin with \"" + prefix + "\"");
    }
    lua_createtable(L, static_cast<int>(keys.size()), 0);
    int i = 0;
    for (const std::string& key : keys) {
      lua_pushlstring(L, key.data(), key.size());
      lua_rawseti(L, -2, ++i);
    }
    return 1;
  });
}

void installStore(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"StoreGet", lcStoreGet}, {"StoreSet", lcStoreSet}, {"StoreIncr", lcStoreIncr}, {"StoreKeys", lcStoreKeys}};
  for (const auto& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setglobal(L, f.name);
  }
}
