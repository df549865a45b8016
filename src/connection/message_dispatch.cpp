// Incoming messages: the history filter, the call of onMessage with an event
// table, and the reply table the script may return.
#include <cstdio>
#include <new>
#include <string>

#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/settings.h"
#include "connection/dispatch.h"
#include "xml/stanza_fields.h"
#include "host/startup.h"
#include "script/script_text.h"
#include "script/stanza_types.h"
#include "xml/xml_text.h"

namespace {

// Reads one field of the reply table at index 1 and leaves its text on the
// stack: the fallback when it is nil, an error when it is not text.
void pushReplyField(lua_State* L, const char* name, std::string_view fallback) {
  lua_getfield(L, 1, name);  // __index takes part, as in any table read
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    pushScriptText(L, fallback);
  } else if (lua_isstring(L, -1)) {
    lua_tostring(L, -1);  // a number becomes its text here, while errors are still caught
  } else {
    lua_pushfstring(L, "reply field '%s': string expected, got %s", name, luaL_typename(L, -1));
    lua_error(L);
  }
}

}  // namespace

int dispatchMessage(lua_State* L) {
  const auto* event = static_cast<const StanzaEvent*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, "onMessage");
  if (!lua_isfunction(L, 1)) {
    std::puts("Unhandled message... please add an onMessage function to the script");
    return 0;
  }
  lua_createtable(L, 0, 10);
  setEventText(L, kBody, event->body);
  setEventText(L, kFromFull, event->fromFull);
  setEventText(L, kFromBare, event->fromBare);
  setEventText(L, kTo, event->to);
  lua_pushinteger(L, event->type);
  setEventField(L, kType);
  setEventText(L, kId, event->id);
  setEventText(L, kThread, event->thread);
  setEventText(L, kSubject, event->subject);
  setEventText(L, kLang, event->lang);
  setLazyText(L, event->xml);
  lua_call(L, 1, 1);
  if (!lua_istable(L, 1)) return 0;

  pushReplyField(L, "type", "chat");
  pushReplyField(L, "to", event->fromBare);
  pushReplyField(L, "from", componentDomain());
  pushReplyField(L, "body", "");
  return 4;
}

namespace {

void appendAttribute(std::string& out, const char* name, std::string_view value) {
  if (value.empty()) return;
  out += ' ';
  out += name;
  out += "='";
  appendEscapedXmlText(out, value);
  out += '\'';
}

}  // namespace

std::string replyXml(std::string_view type, std::string_view to, std::string_view from, std::string_view body) {
  std::string xml;
  xml.reserve(64 + type.size() + to.size() + from.size() + body.size());
  xml += "<message";
  appendAttribute(xml, "type", type);
  appendAttribute(xml, "to", to);
  appendAttribute(xml, "from", from.empty() ? std::string_view(componentDomain()) : from);
  if (body.empty()) {
    xml += "><body/></message>";
  } else {
    xml += "><body>";
    appendEscapedXmlText(xml, body);
    xml += "</body></message>";
  }
  return xml;
}

void Bot::handleMessage(const gloox::Tag& stanza) {
  reportingMemoryErrors(L, "onMessage", [&] { dispatchMessageStanza(stanza); });
}

void Bot::dispatchMessageStanza(const gloox::Tag& stanza) {
  if (isHistory(stanza)) {
    std::puts("History message, ignoring.");
    return;
  }
  std::puts("Message.");

  const Address sender = splitAddress(attributeOrEmpty(stanza, "from"));
  const std::string body = defaultBody(stanza);
  const std::string thread = defaultChildText(stanza, "thread");
  const std::string subject = defaultChildText(stanza, "subject");
  StanzaEvent event;
  event.body = body;
  event.fromFull = sender.full;
  event.fromBare = sender.bare;
  event.to = splitAddress(attributeOrEmpty(stanza, "to")).full;
  event.type = messageTypeCode(findAttribute(stanza, "type"));
  std::string ownText;
  event.id = attributeOrEmpty(stanza, "id");
  event.xml = stanzaText(stanza, ownText);
  event.thread = thread;
  event.subject = subject;
  event.lang = languageOf(stanza);

  const int base = lua_gettop(L);
  if (!pushCachedFunction(L, dispatchMessage)) {
    printCallbackError(L, "onMessage");
  } else {
    lua_pushlightuserdata(L, const_cast<StanzaEvent*>(&event));
    const int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    endLazyText();
    if (status != 0) {
      printCallbackError(L, "onMessage");
    } else if (lua_gettop(L) - base == 4) {
      // The fields are strings now; each is used up to its first zero byte.
      const std::string reply = replyXml(lua_tostring(L, base + 1), lua_tostring(L, base + 2),
                                         lua_tostring(L, base + 3), lua_tostring(L, base + 4));
      lua_settop(L, base);
      send(reply);
    }
  }
  lua_settop(L, base);
}
