// The dispatchers: each received stanza handed to the script. A message goes
// to onMessage (history aside) and may be answered by the reply table it
// returns; a presence to onPresence, a subscription request or answer to
// onSubscription; an IQ gets the program's own answer, onIq's, or the
// default one. What they send goes to `out`.
#pragma once

#include <string>
#include <string_view>

#include <lua.hpp>

#include "xml/stanza_fields.h"

namespace gloox {
class Tag;
}
class Output;

void dispatchStanza(lua_State* L, StanzaKind kind, const gloox::Tag& stanza, std::string_view text, Output& out);

// The text form of the reply message built from the converted reply-table
// fields: the type, to and from attributes in this order, each left out when
// empty (an empty sender becomes the component itself), and the body. It is
// written straight into a string, exactly as the library would write the
// same element, because the reply is on the path of every message.
std::string replyXml(std::string_view type, std::string_view to, std::string_view from, std::string_view body);

// The three dispatchers behind dispatchStanza.
void dispatchMessage(lua_State* L, const gloox::Tag& stanza, std::string_view text, Output& out);
// The same for a message the stream reader read without building an element.
void dispatchMessage(lua_State* L, const MessageFields& message, std::string_view text, Output& out);
void dispatchPresence(lua_State* L, const gloox::Tag& stanza, std::string_view text, Output& out);
void dispatchIq(lua_State* L, const gloox::Tag& stanza, std::string_view text, Output& out);
