#include "script/script_text.h"

#include <cstdio>

const char* scriptText(lua_State* L, int index) {
  return lua_isstring(L, index) ? lua_tostring(L, index) : nullptr;
}

const char* errorText(lua_State* L) {
  // Text made here is kept in a static buffer: pushing it onto the stack would
  // change the stack height that every caller restores, and converting a
  // number in place would allocate outside any protected call.
  static char buffer[64];
  switch (lua_type(L, -1)) {
    case LUA_TSTRING:
      return lua_tostring(L, -1);
    case LUA_TNUMBER:
      std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      return buffer;
    default:
      std::snprintf(buffer, sizeof buffer, "(error object is a %s value)", luaL_typename(L, -1));
      return buffer;
  }
}
