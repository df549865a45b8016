// What the two dispatchers share with each other and with the tests.
#pragma once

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
  int type;
  std::string_view typeText;
};

// The text form of the reply message built from the converted reply-table
// fields: the type, to and from attributes in this order, each left out when
// empty (an empty sender becomes the component itself), and the body. It is
// written straight into a string, exactly as the library would write the
// same element, because the reply is on the path of every message.
std::string replyXml(std::string_view type, std::string_view to, std::string_view from, std::string_view body);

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
