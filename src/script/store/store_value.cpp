/*
 * Converts Lua values to JSON text and back, going through a JSON tree in both directions.
 * Encoding walks the value recursively, building the tree, then writes it as text, where UTF-8 and
 * size are checked last. Decoding parses the text first and then pushes the tree onto the Lua
 * stack, depth first. Failures come back as false rather than as Lua errors raised here, and only
 * encoding gives a reason.
 */
#include "script/store/store_value.h"

#include <cmath>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Numbers that a double holds exactly are written as whole numbers, so that
// 5 is kept as 5 and not 5.0.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// Nested deeper than this, text written by another tool is not rebuilt.
constexpr int kReadMaxDepth = 200;

struct Encoder {
  lua_State* L;
  std::string error;
  // Holds just the path down to the current table, not every table seen, so one table used in two
  // sibling fields is encoded twice and not taken for a cycle.
  std::vector<const void*> open;  // the tables being encoded, outermost first

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool encode(int index, json& out) {
    switch (lua_type(L, index)) {
      case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        // Built from pointer and length, so zero bytes inside a Lua string survive.
        out = std::string(text, length);
        return true;
      }
      case LUA_TNUMBER: {
        const double n = lua_tonumber(L, index);
        if (!std::isfinite(n)) return fail("a number that JSON cannot hold (nan or inf)");
        // 5.0 becomes 5, while 0.5 stays a double. The 2^53 bound also keeps the cast within
        // range, and negative zero stays a double because a whole number would lose its sign.
        if (std::floor(n) == n && std::fabs(n) <= kExactWhole && !(n == 0 && std::signbit(n))) {
          out = static_cast<long long>(n);
        } else {
          out = n;
        }
        return true;
      }
      case LUA_TBOOLEAN:
        out = static_cast<bool>(lua_toboolean(L, index));
        return true;
      case LUA_TTABLE:
        return encodeTable(index, out);
      default:
        return fail(std::string("a ") + luaL_typename(L, index) + " cannot be stored");
    }
  }

  // `index` must be absolute, since the keys and values pushed here would shift a relative one.
  // The table is walked twice: once to classify its keys, once to encode its elements.
  bool encodeTable(int index, json& out) {
    const void* table = lua_topointer(L, index);
    for (const void* outer : open) {
      if (outer == table) return fail("a table that contains itself cannot be stored");
    }
    // `open` counts the enclosing tables, so the 32nd level finds 31 and passes, and the 33rd
    // finds 32 and is refused.
    if (static_cast<int>(open.size()) >= kStoreMaxDepth) return fail("tables nested more than 32 deep cannot be stored");
    if (!lua_checkstack(L, 4)) return fail("not enough memory");
    open.push_back(table);
    // First what kind of table it is: an array has exactly the keys 1..n.
    size_t count = 0, strings = 0;
    double highest = 0;
    bool onlyPositiveWhole = true;
    lua_pushnil(L);
    while (lua_next(L, index)) {
      // Drops the value but leaves the key on top, where the checks below read it and the next
      // lua_next needs it.
      lua_pop(L, 1);
      ++count;
      if (lua_type(L, -1) == LUA_TSTRING) {
        ++strings;
      } else if (lua_type(L, -1) == LUA_TNUMBER) {
        const double k = lua_tonumber(L, -1);
        if (!(k >= 1 && std::floor(k) == k)) onlyPositiveWhole = false;
        else if (k > highest) highest = k;
      } else {
        onlyPositiveWhole = false;
      }
    }
    // Lua keys are distinct, so positive whole keys whose highest equals their count must be 1..n.
    // Keys 1, 2, 4 give count 3 and highest 4: no array, and refused below. An empty table has
    // count 0 and equals its 0 string keys, so it becomes an object.
    const bool array = count > 0 && strings == 0 && onlyPositiveWhole && highest == static_cast<double>(count);
    if (!array && strings != count) {
      return fail("a table must have the keys 1..n or only string keys to be stored");
    }
    if (array) {
      out = json::array();
      for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i));
        json element;
        const bool ok = encode(lua_gettop(L), element);
        lua_pop(L, 1);
        if (!ok) return false;
        out.push_back(std::move(element));
      }
    } else {
      out = json::object();
      lua_pushnil(L);
      while (lua_next(L, index)) {
        size_t length = 0;
        const char* key = lua_tolstring(L, -2, &length);  // a string already: lua_next is not disturbed
        json element;
        if (!encode(lua_gettop(L), element)) {
          lua_pop(L, 2);
          return false;
        }
        out[std::string(key, length)] = std::move(element);
        lua_pop(L, 1);
      }
    }
    // The failing returns skip this, so an Encoder is of no further use after an error.
    open.pop_back();
    return true;
  }
};

// Adds exactly one value to the stack on success and none on failure: each level pops its
// unfinished table, and any key waiting for its value, before returning false.
bool push(lua_State* L, const json& value, int depth) {
  if (depth > kReadMaxDepth || !lua_checkstack(L, 3)) return false;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      lua_pushnil(L);
      return true;
    case json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>());
      return true;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every number goes through double, so an integer beyond 2^53 in the text may be rounded.
      lua_pushnumber(L, value.get<double>());
      return true;
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return true;
    }
    case json::value_t::array: {
      lua_createtable(L, static_cast<int>(value.size()), 0);
      int i = 0;
      for (const json& element : value) {
        if (!push(L, element, depth + 1)) {
          lua_pop(L, 1);
          return false;
        }
        // The position advances for null too: [1,null,3] sets t[1] and t[3] and leaves t[2] nil.
        // In an object, a null member likewise leaves its key absent.
        lua_rawseti(L, -2, ++i);
      }
      return true;
    }
    case json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(value.size()));
      for (const auto& [key, element] : value.items()) {
        lua_pushlstring(L, key.data(), key.size());
        if (!push(L, element, depth + 1)) {
          lua_pop(L, 2);
          return false;
        }
        lua_rawset(L, -3);
      }
      return true;
    }
    case json::value_t::binary:
      return false;
  }
  return false;
}

}  // namespace

bool encodeStoreValue(lua_State* L, int index, std::string& text, std::string& error) {
  const int top = lua_gettop(L);
  // Made absolute before anything is pushed: with 3 values on the stack, -1 becomes 3.
  if (index < 0) index = top + index + 1;
  Encoder encoder{L, {}, {}};
  json value;
  const bool ok = encoder.encode(index, value);
  lua_settop(L, top);
  if (!ok) {
    error = encoder.error;
    return false;
  }
  try {
    text = value.dump();
  } catch (const json::type_error&) {  // the library checks every string as it writes it
    error = "a string that is not valid UTF-8 cannot be stored";
    return false;
  }
  // Measures the encoded bytes, quotes and escapes included. `text` has been overwritten by now,
  // so callers must look at the result before using it.
  if (text.size() > kStoreMaxValueBytes) {
    error = "a value over 1 MiB once encoded cannot be stored";
    return false;
  }
  return true;
}

bool pushStoreValue(lua_State* L, const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return false;
  return push(L, value, 0);
}

bool storedWholeNumber(const std::string& text, long long& n) {
  const json value = json::parse(text, nullptr, false);
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  // Written as a negated <= so that NaN would be refused as well. "5.0" gives 5 and "5.5" fails,
  // leaving `n` untouched.
  if (!(std::fabs(d) <= kExactWhole) || std::floor(d) != d) return false;
  n = static_cast<long long>(d);
  return true;
}
