// What the two dispatchers share with each other and with the tests.
#pragma once

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace gloox {
class Tag;
}

// The fields of one event table, read from the received stanza. `type` is the
// stanza type code; `typeText` is the presence's type attribute.
struct StanzaEvent {
  std::string_view body;
  std::string_view fromFull;
  std::string_view fromBare;
  std::string_view to;
  int type = 0;
  std::string_view typeText;
  // Past the original fields: every event has its id and its text form; a
  // message its thread, subject and language; a presence its show, status
  // and priority.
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
  const char* callback = "onPresence";  // for a presence: onPresence or onSubscription
};

// The text form of the reply message built from the converted reply-table
// fields: the type, to and from attributes in this order, each left out when
// empty (an empty sender becomes the component itself), and the body. It is
// written straight into a string, exactly as the library would write the
// same element, because the reply is on the path of every message.
std::string replyXml(std::string_view type, std::string_view to, std::string_view from, std::string_view body);

// The keys of the event tables. The dispatch functions hold them as strings
// made once, so that filling a table looks up no key text.
enum EventKey {
  kBody = 1, kFromFull, kFromBare, kTo, kType, kNtype, kId, kThread, kSubject, kLang, kShow, kStatus,
  kPriority, kName, kNs, kEventKeyCount = kNs
};

// Inside a dispatch function: sets field `key` of the table below the value
// on top of the stack to that value, and pops it. The table is fresh, with
// no metatable yet, so this is what an ordinary assignment does.
inline void setEventField(lua_State* L, EventKey key) {
  lua_rawgeti(L, lua_upvalueindex(1), key);
  lua_insert(L, -2);
  lua_rawset(L, -3);
}

// The same for a text value.
inline void setEventText(lua_State* L, EventKey key, std::string_view text) {
  lua_pushlstring(L, text.empty() ? "" : text.data(), text.size());
  setEventField(L, key);
}

// Runs `dispatch` (a dispatcher's work outside the script engine's frames).
// A failed allocation in it is reported as the callback's memory error, the
// stack put back, and the bot carries on.
template <typename Dispatch>
void reportingMemoryErrors(lua_State* L, const char* callback, Dispatch dispatch) {
  const int base = lua_gettop(L);
  try {
    dispatch();
  } catch (const std::bad_alloc&) {
    lua_settop(L, base);
    std::printf("Error running function `%s': not enough memory", callback);
  }
}

// Pushes `function` as a C function, made once and kept in the registry, so
// that calling it for every stanza allocates nothing. When it cannot be made
// (memory), pushes the error value instead and returns false.
bool pushCachedFunction(lua_State* L, lua_CFunction function);

// Run in protected mode with a StanzaEvent as light userdata: look up the
// callback, build the event table and call it. dispatchMessage leaves the
// converted reply fields type, to, from and body on the stack when the script
// returned a reply table.
int dispatchMessage(lua_State* L);
int dispatchPresence(lua_State* L);

// Run in protected mode with a StanzaEvent as light userdata: calls onIq with
// the IQ's event table when the script defines it. Leaves one value: false
// when there is no onIq, else what onIq returned (nil when nothing).
int dispatchIq(lua_State* L);

// Pushes the global `name`, or nil when looking it up raises an error (a
// strict-mode metatable on the globals): the new callbacks and settings count
// as not defined then.
void pushGlobalQuietly(lua_State* L, const char* name);

// Whether the global `name` is a function, looked up quietly and in
// protected mode.
bool isFunctionGlobal(lua_State* L, const char* name);

// Gives the event table on top of the stack its `xml` field, made only when
// the script reads it: while the callback runs, the first read stores the
// text in the table; an event table kept past its callback and never read
// then has no `xml`.
void setLazyText(lua_State* L, std::string_view xml);

// Ends the callback's time to read `xml` lazily.
void endLazyText();

// The text form of the stanza being handled: as the stream reader wrote it,
// or else made into `own`.
std::string_view stanzaText(const gloox::Tag& stanza, std::string& own);
