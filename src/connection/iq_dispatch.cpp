// Incoming IQs: the requests the program answers itself, the script's onIq,
// and the default answers for the rest.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gloox/tag.h>

#include "connection/dispatch.h"
#include "connection/event_table.h"
#include "connection/iq_answers.h"
#include "script/call.h"
#include "script/iq_requests.h"
#include "script/output.h"
#include "script/state.h"
#include "xml/stream_reader.h"
#include "xml/xml_text.h"
#include "script/console_lines.h"

namespace {

// Reads BotFeatures (quietly) into the vector at light userdata 1: its
// strings, mended as all the script's text is, in order; anything else is
// left out.
int readFeatures(lua_State* L) {
  auto* features = static_cast<std::vector<std::string>*>(lua_touserdata(L, 1));
  pushGlobalQuietly(L, "BotFeatures");
  if (!lua_istable(L, -1)) return 0;
  const int count = static_cast<int>(lua_objlen(L, -1));
  bool outOfMemory = false;
  for (int i = 1; i <= count && !outOfMemory; ++i) {
    lua_rawgeti(L, -1, i);
    if (lua_type(L, -1) == LUA_TSTRING) {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      try {
        features->push_back(xmlText(std::string_view(text, length)));
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    }
    lua_pop(L, 1);
  }
  if (outOfMemory) {
    lua_pushliteral(L, "not enough memory");
    lua_error(L);
  }
  return 0;
}

// Calls onIq with the IQ's event table. Leaves one value: false when there
// is no onIq, else what onIq returned (nil when nothing).
int callOnIq(lua_State* L) {
  const StanzaEvent& event = beginEvent(L, true);
  if (!lua_isfunction(L, 2)) {
    lua_pushboolean(L, false);
    return 1;
  }
  lua_createtable(L, 0, 8);
  setEventText(L, kId, event.id);
  setEventText(L, kType, event.typeText);
  setEventText(L, kFromFull, event.fromFull);
  setEventText(L, kFromBare, event.fromBare);
  setEventText(L, kTo, event.to);
  setEventText(L, kName, event.childName);
  setEventText(L, kNs, event.childNamespace);
  setLazyText(L, event.xml);
  lua_call(L, 1, 1);
  return 1;
}

void send(Output& out, const std::unique_ptr<gloox::Tag>& tag) {
  if (tag) out.sendStanza(tag->xml());
}

}  // namespace

void dispatchIq(lua_State* L, const gloox::Tag& iq, std::string_view text, Output& out) {
  ScriptCall call(L, "onIq");
  call.guard([&] {
    const Settings& settings = stateData(L).settings;
    Identity identity{settings.domain.c_str(), settings.name, settings.version, {}};
    const IqKind kind = classifyIq(iq);
    if (kind == IqKind::Answer && takeIqAnswer(L, iq, text)) return;  // SendIq's, not onIq's
    if (kind == IqKind::DiscoInfo) {
      ScriptCall features(L, nullptr);
      if (!features.run(readFeatures, &identity.features)) identity.features.clear();
    }
    if (kind == IqKind::Other || kind == IqKind::DiscoInfo || kind == IqKind::DiscoItems ||
        kind == IqKind::Version || !isFunctionGlobal(L, "onIq")) {
      send(out, answerIq(iq, identity));
      return;
    }
    printLine(LineKind::Event, {"IQ."});

    const bool request = kind == IqKind::Request || kind == IqKind::DiscoNode;
    StanzaEvent event;
    fillCommonFields(event, iq, text);
    event.callback = "onIq";
    event.typeText = attributeOrEmpty(iq, "type");
    const std::string childNamespace = iq.children().empty() ? std::string() : iq.children().front()->xmlns();
    if (!iq.children().empty()) event.childName = iq.children().front()->name();
    event.childNamespace = childNamespace;

    std::unique_ptr<gloox::Tag> answer;
    if (!call.run(callOnIq, &event)) {
      // The asker is never left waiting.
      if (request) answer = errorTo(iq, "cancel", "internal-server-error", identity.domain);
    } else if (request && lua_type(L, -1) == LUA_TSTRING) {
      std::vector<std::unique_ptr<gloox::Tag>> payload;
      std::string why;
      if (readScriptElements(lua_tostring(L, -1), payload, why)) {
        answer = resultTo(iq, identity.domain);
        for (auto& element : payload) answer->addChild(element.release());
      } else {
        printLine(LineKind::Error, {"Error running function `onIq': the answer is not well-formed XML: ", why}, "");
        answer = errorTo(iq, "cancel", "internal-server-error", identity.domain);
      }
    } else if (request && !(lua_isboolean(L, -1) && lua_toboolean(L, -1))) {
      // Nothing, nil or false: no answer of the script's, as without onIq.
      answer = errorTo(iq, "cancel", "service-unavailable", identity.domain);
    }
    send(out, answer);
  });
}
