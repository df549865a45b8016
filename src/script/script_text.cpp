#include "script/script_text.h"

#include <cstdio>

const char* scriptText(lua_State* L, int index) {
  return lua_isstring(L, index) ? lua_tostring(L, index) : nullptr;
}

const char* errorText(lua_State* L) {
  if (lua_isstring(L, -1)) return lua_tostring(L, -1);
  // The placeholder is kept in a static buffer: pushing it onto the stack would
  // change the stack height that every caller restores.
  static char placeholder[64];
  std::snprintf(placeholder, sizeof placeholder, "(error object is a %s value)", luaL_typename(L, -1));
  return placeholder;
}

void printCallbackError(lua_State* L, const char* callback) {
  std::printf("Error running function `%s': %s", callback, errorText(L));
  lua_pop(L, 1);
}
