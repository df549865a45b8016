// What the two dispatchers share with each other and with the tests.
#pragma once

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

// Builds the reply message from the converted reply-table fields. An empty
// sender becomes the component itself. The caller owns the result.
gloox::Tag* buildReply(const char* type, const char* to, const char* from, const char* body);

// Run in protected mode with a StanzaEvent as light userdata: look up the
// callback, build the event table and call it. dispatchMessage leaves the
// converted reply fields type, to, from and body on the stack when the script
// returned a reply table.
int dispatchMessage(lua_State* L);
int dispatchPresence(lua_State* L);
