// The script functions of the store: StoreGet, StoreSet, StoreIncr and
// StoreKeys. Writes wait in the script state until the handling's commit;
// reads see them there.
#pragma once

#include <lua.hpp>

// Sets the four functions as globals.
void installStore(lua_State* L);

int lcStoreGet(lua_State* L);   // StoreGet(key) -> value or nil
int lcStoreSet(lua_State* L);   // StoreSet(key, value) -> true; nil deletes
int lcStoreIncr(lua_State* L);  // StoreIncr(key [, n]) -> the new number
int lcStoreKeys(lua_State* L);  // StoreKeys(prefix) -> sorted array of keys
