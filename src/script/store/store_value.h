// A script's values as the JSON text that the store keeps, and back.
// Strings, numbers, booleans and tables of them nested at most 32 deep; a
// table whose keys are exactly 1..n is an array, any other must have only
// string keys. The text comes from a JSON library, so that other tools can
// read and write what the bot keeps.
#pragma once

#include <string>

#include <lua.hpp>

constexpr int kStoreMaxDepth = 32;
constexpr size_t kStoreMaxValueBytes = 1 << 20;

// The JSON text of the value at `index`; false with `error` set for a value
// that cannot be kept. Leaves the stack as it found it.
bool encodeStoreValue(lua_State* L, int index, std::string& json, std::string& error);

// Pushes the value that the JSON text `json` holds (null is nil). False, with
// nothing pushed, when the text is not JSON or nests too deep to rebuild.
bool pushStoreValue(lua_State* L, const std::string& json);

// The whole number that the JSON text `json` holds (5, or 5.0), exactly
// within a double's range; false for anything else.
bool storedWholeNumber(const std::string& json, long long& n);
