// Reading script values as text, the way the script functions and the
// dispatchers need it.
#pragma once

#include <string_view>

#include <lua.hpp>

// The text of the value at `index` when it is a string or a number (numbers
// turn into text as Lua writes them), cut at its first zero byte; nullptr for
// every other kind of value. Converts a number in place, as Lua does.
const char* scriptText(lua_State* L, int index);

// The text of the error value at the top of the stack, or a placeholder naming
// its kind when it is neither a string nor a number. Valid while the value stays.
const char* errorText(lua_State* L);

// Pushes `text` as a Lua string.
inline void pushScriptText(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.empty() ? "" : text.data(), text.size());
}
