// Incoming messages: the history filter, the call of onMessage with an event
// table, and the reply table the script may return.
#include <cstdio>
#include <string>

#include <gloox/tag.h>

#include "connection/dispatch.h"
#include "connection/event_table.h"
#include "script/call.h"
#include "script/console_lines.h"
#include "script/metrics.h"
#include "script/output.h"
#include "script/script_text.h"
#include "script/stanza_types.h"
#include "script/state.h"
#include "xml/xml_text.h"

namespace {

// Reads one field of the reply table at index 2 and leaves its text on the
// stack: the fallback when it is nil, an error when it is not text.
void pushReplyField(lua_State* L, const char* name, std::string_view fallback) {
  lua_getfield(L, 2, name);  // __index takes part, as in any table read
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

// Looks up onMessage, builds the event table and calls it. Leaves the
// converted reply fields type, to, from and body when the script returned a
// reply table.
int callOnMessage(lua_State* L) {
  const StanzaEvent& event = beginEvent(L, false);
  if (!lua_isfunction(L, 2)) {
    printLine(LineKind::Warning, {"Unhandled message... please add an onMessage function to the script"});
    return 0;
  }
  lua_createtable(L, 0, 10);
  setEventText(L, kBody, event.body);
  setEventText(L, kFromFull, event.fromFull);
  setEventText(L, kFromBare, event.fromBare);
  setEventText(L, kTo, event.to);
  lua_pushinteger(L, event.type);
  setEventField(L, kType);
  setEventText(L, kId, event.id);
  setEventText(L, kThread, event.thread);
  setEventText(L, kSubject, event.subject);
  setEventText(L, kLang, event.lang);
  setLazyText(L, event.xml);
  lua_call(L, 1, 1);
  if (!lua_istable(L, 2)) return 0;

  pushReplyField(L, "type", "chat");
  pushReplyField(L, "to", event.fromBare);
  pushReplyField(L, "from", componentDomain());
  pushReplyField(L, "body", "");
  return 4;
}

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

namespace {

// The history filter, the call and the reply; `read` gives the fields once
// the message is known not to be history.
template <typename Read>
void dispatchRead(lua_State* L, bool history, Read read, std::string_view text, Output& out) {
  ScriptCall call(L, "onMessage");
  call.guard([&] {
    if (history) {
      printLine(LineKind::Event, {"History message, ignoring."});
      return;
    }
    printLine(LineKind::Event, {"Message."});

    const MessageFields& message = read();
    StanzaEvent event;
    const Address sender = splitAddress(message.from);
    event.fromFull = sender.full;
    event.fromBare = sender.bare;
    event.to = splitAddress(message.to).full;
    event.id = message.id;
    event.xml = text;
    event.callback = "onMessage";
    event.body = message.body;
    event.type = messageTypeCode(message.hasType ? &message.type : nullptr);
    event.thread = message.thread;
    event.subject = message.subject;
    event.lang = message.lang;
    if (!call.run(callOnMessage, &event) || call.results() != 4) return;
    // The fields are strings now; each is used up to its first zero byte.
    const int first = call.firstResult();
    out.sendStanza(replyXml(lua_tostring(L, first), lua_tostring(L, first + 1), lua_tostring(L, first + 2),
                            lua_tostring(L, first + 3)));
  });
}

}  // namespace

void dispatchMessage(lua_State* L, const MessageFields& message, std::string_view text, Output& out) {
  countReceived(MetricKind::Message);  // one read without the library's elements; the rest count in dispatchStanza
  dispatchRead(L, message.history, [&]() -> const MessageFields& { return message; }, text, out);
}

void dispatchMessage(lua_State* L, const gloox::Tag& stanza, std::string_view text, Output& out) {
  MessageFields message;
  dispatchRead(L, isHistory(stanza), [&]() -> const MessageFields& {
    messageFields(stanza, message);
    return message;
  }, text, out);
}
