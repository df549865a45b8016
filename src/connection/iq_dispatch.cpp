// Incoming IQs: the requests the program answers itself, the script's onIq,
// and the default answers for the rest.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/dispatch.h"
#include "connection/iq_answers.h"
#include "connection/settings.h"
#include "xml/stanza_fields.h"
#include "xml/stream_reader.h"
#include "host/startup.h"
#include "script/script_text.h"

namespace {

// Reads BotFeatures (quietly) into the vector at light userdata 1: its
// strings, in order; anything else is left out.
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
        features->emplace_back(text, length);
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

std::vector<std::string> announcedFeatures() {
  std::vector<std::string> features;
  const int base = lua_gettop(L);
  if (lua_cpcall(L, readFeatures, &features) != 0) features.clear();
  lua_settop(L, base);
  return features;
}

bool onIqDefined() { return isFunctionGlobal(L, "onIq"); }

}  // namespace

int dispatchIq(lua_State* L) {
  const auto* event = static_cast<const StanzaEvent*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  pushGlobalQuietly(L, "onIq");
  if (!lua_isfunction(L, 1)) return 0;
  lua_createtable(L, 0, 8);
  setEventText(L, kId, event->id);
  setEventText(L, kType, event->typeText);
  setEventText(L, kFromFull, event->fromFull);
  setEventText(L, kFromBare, event->fromBare);
  setEventText(L, kTo, event->to);
  setEventText(L, kName, event->childName);
  setEventText(L, kNs, event->childNamespace);
  setLazyText(L, event->xml);
  lua_call(L, 1, 1);
  return 1;
}

void Bot::handleIq(const gloox::Tag& iq) {
  reportingMemoryErrors(L, "onIq", [&] { dispatchIqStanza(iq); });
}

void Bot::dispatchIqStanza(const gloox::Tag& iq) {
  const char* name = theSettings.name.c_str();
  if (isBuiltInRequest(iq)) {
    send(answerIq(iq, componentDomain(), name, isDiscoInfoRequest(iq) ? announcedFeatures() : std::vector<std::string>()));
    return;
  }
  const std::string& type = attributeOrEmpty(iq, "type");
  const bool request = type == "get" || type == "set";
  if ((!request && type != "result" && type != "error") || !onIqDefined()) {
    if (gloox::Tag* answer = answerIq(iq, componentDomain(), name)) send(answer);
    return;
  }
  std::puts("IQ.");

  const Address sender = splitAddress(attributeOrEmpty(iq, "from"));
  StanzaEvent event;
  event.fromFull = sender.full;
  event.fromBare = sender.bare;
  event.to = splitAddress(attributeOrEmpty(iq, "to")).full;
  event.type = 0;
  event.typeText = type;
  std::string ownText;
  const std::string childNamespace = iq.children().empty() ? std::string() : iq.children().front()->xmlns();
  event.id = attributeOrEmpty(iq, "id");
  event.xml = stanzaText(iq, ownText);
  if (!iq.children().empty()) event.childName = iq.children().front()->name();
  event.childNamespace = childNamespace;

  const int base = lua_gettop(L);
  std::unique_ptr<gloox::Tag> answer;
  if (!pushCachedFunction(L, dispatchIq)) {
    printCallbackError(L, "onIq");
    if (request) answer.reset(errorTo(iq, "cancel", "internal-server-error", componentDomain()));
  } else {
    lua_pushlightuserdata(L, &event);
    const int status = lua_pcall(L, 1, 1, 0);
    endLazyText();
    if (status != 0) {
      printCallbackError(L, "onIq");
      // The asker is never left waiting.
      if (request) answer.reset(errorTo(iq, "cancel", "internal-server-error", componentDomain()));
    } else if (request && lua_type(L, -1) == LUA_TSTRING) {
      std::vector<std::unique_ptr<gloox::Tag>> payload;
      std::string why;
      if (readElements(lua_tostring(L, -1), payload, why)) {
        answer.reset(resultTo(iq, componentDomain()));
        for (auto& element : payload) answer->addChild(element.release());
      } else {
        std::printf("Error running function `onIq': the answer is not well-formed XML: %s", why.c_str());
        answer.reset(errorTo(iq, "cancel", "internal-server-error", componentDomain()));
      }
    } else if (request && !(lua_isboolean(L, -1) && lua_toboolean(L, -1))) {
      // Nothing, nil or false: no answer of the script's, as without onIq.
      answer.reset(errorTo(iq, "cancel", "service-unavailable", componentDomain()));
    }
  }
  lua_settop(L, base);
  if (answer) send(answer.release());
}
