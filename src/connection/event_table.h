// What the dispatchers share: the fields of one event table, read from the
// received stanza, and the way they go into the table.
#pragma once

#include <string_view>

#include <lua.hpp>

#include "xml/stanza_fields.h"

namespace gloox {
class Tag;
}

struct StanzaEvent {
  std::string_view body;
  std::string_view fromFull;
  std::string_view fromBare;
  std::string_view to;
  int type = 0;               // the stanza type code
  std::string_view typeText;  // the type attribute
  std::string_view id;
  std::string_view xml;
  std::string_view thread;
  std::string_view subject;
  std::string_view lang;
  std::string_view show;
  std::string_view status;
  lua_Number priority = 0;
  std::string_view childName;       // an IQ's first child element and its namespace
  std::string_view childNamespace;
  const char* callback = nullptr;   // the callback to call
};

// Fills what every event has: the addresses, the id and the text form.
void fillCommonFields(StanzaEvent& event, const gloox::Tag& stanza, std::string_view text);

// The keys of the event tables. The dispatch functions hold them, made once,
// at stack index 1, so that filling a table looks up no key text.
enum EventKey {
  kBody = 1, kFromFull, kFromBare, kTo, kType, kNtype, kId, kThread, kSubject, kLang, kShow, kStatus,
  kPriority, kName, kNs, kEventKeyCount = kNs
};

// In a dispatch function run through a ScriptCall: takes the StanzaEvent of
// light userdata 1, leaves the keys at index 1 and the callback (or nil) at
// index 2, and returns the event.
const StanzaEvent& beginEvent(lua_State* L, bool quietLookup);

// Sets field `key` of the table below the value on top of the stack to that
// value, and pops it. The table is fresh, with no metatable yet, so this is
// what an ordinary assignment does.
inline void setEventField(lua_State* L, EventKey key) {
  lua_rawgeti(L, 1, key);
  lua_insert(L, -2);
  lua_rawset(L, -3);
}

// The same for a text value.
inline void setEventText(lua_State* L, EventKey key, std::string_view text) {
  lua_pushlstring(L, text.empty() ? "" : text.data(), text.size());
  setEventField(L, key);
}
