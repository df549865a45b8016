// The constants and functions that a script can use once the component
// connection is up. Each sending function builds a single stanza and hands it
// straight to the connection.
#pragma once

#include <memory>
#include <string>

#include <lua.hpp>

namespace gloox {
class Tag;
}

// Sets the MSG_/PRE_ constants and the script functions as globals,
// replacing whatever the script had under those names.
void installScriptInterface(lua_State* L);

int lcSendMessage(lua_State* L);   // SendMessage(to, from, body, type)
int lcSendPresence(lua_State* L);  // SendPresence(to, type, status, from)
int lcJoinMUC(lua_State* L);       // JoinMUC(room, type)
int lcSleep(lua_State* L);         // Sleep(seconds)
int lcMemUsage(lua_State* L);      // MemUsage() -> kilobytes in use
int lcSendStanza(lua_State* L);    // SendStanza(xml) -> true, false (no connection), or nil and why

// The one stanza of a script's text, read as SendStanza reads it: mended,
// exactly one message, presence or iq element that declares no namespace of
// its own, its `from` the component's domain when it has none. nullptr, with
// the reason in `why`, otherwise. A failed allocation throws std::bad_alloc.
std::unique_ptr<gloox::Tag> readStanzaText(const char* text, std::string& why);

// The stanzas behind the three sending functions, built from the arguments on
// the stack. Each returns nullptr when argument 1 is not text. The caller owns
// the result.
gloox::Tag* buildMessage(lua_State* L);
gloox::Tag* buildPresence(lua_State* L);
gloox::Tag* buildJoin(lua_State* L);
