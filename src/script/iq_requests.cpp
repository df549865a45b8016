#include "script/iq_requests.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <gloox/tag.h>

#include "script/call.h"
#include "script/output.h"
#include "script/script_interface.h"
#include "script/script_text.h"
#include "script/state.h"
#include "script/timers.h"
#include "xml/stanza_fields.h"

namespace {

const char kStanzaErrors[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

IqRequests& requests(lua_State* L) { return *stateData(L).iqRequests; }

// The registry table that holds the functions of the script's pending
// requests, by order number.
char functionsKey;

void pushFunctions(lua_State* L) { pushRegistryTable(L, &functionsKey); }

// Drops the function stored under `order`. Setting a field to nil never
// allocates, so this cannot raise.
void forgetFunction(lua_State* L, unsigned long long order) {
  lua_pushlightuserdata(L, &functionsKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushnumber(L, static_cast<lua_Number>(order));
    lua_pushnil(L);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// What a script's function is called with: the fields of its event table,
// read from the answer beforehand, outside the script engine's frames.
struct ScriptEnd {
  unsigned long long order;
  const IqAnswer* answer;
  std::string_view fromFull, fromBare, to, name, ns;
  std::string_view xml;  // the answer's text form, "" when none came
};

void setText(lua_State* L, const char* key, std::string_view text) {
  pushScriptText(L, text);
  lua_setfield(L, -2, key);
}

// Calls the function of the script's request (light userdata 1: a
// ScriptEnd) with the event table: the fields onIq gets, and `condition`.
int callScriptFunction(lua_State* L) {
  const auto* end = static_cast<const ScriptEnd*>(lua_touserdata(L, 1));
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(end->order));
  lua_rawget(L, -2);
  // Forgotten first, so that an error leaves nothing behind.
  lua_pushnumber(L, static_cast<lua_Number>(end->order));
  lua_pushnil(L);
  lua_rawset(L, -4);
  if (!lua_isfunction(L, -1)) return 0;
  lua_createtable(L, 0, 9);
  setText(L, "id", end->answer->id);
  setText(L, "type", end->answer->type);
  setText(L, "condition", end->answer->condition);
  setText(L, "fromFull", end->fromFull);
  setText(L, "fromBare", end->fromBare);
  setText(L, "to", end->to);
  setText(L, "name", end->name);
  setText(L, "ns", end->ns);
  if (end->answer->element) setLazyText(L, end->xml);
  else setText(L, "xml", "");
  lua_call(L, 1, 0);
  return 0;
}

// Runs the function of `request`, which has ended as `answer` says and is no
// longer pending: between stanzas, in protected mode, its error line naming
// SendIq.
void finish(lua_State* L, PendingIq& request, const IqAnswer& answer, std::string_view xml) {
  ScriptCall call(L, "SendIq");
  call.guard([&] {
    if (request.done) {
      request.done(answer);
      return;
    }
    ScriptEnd end{request.order, &answer, {}, {}, answer.to, {}, {}, {}};
    std::string childNamespace;
    if (answer.element) {
      const gloox::Tag& iq = *answer.element;
      const Address sender = splitAddress(answer.from);
      end.fromFull = sender.full;
      end.fromBare = sender.bare;
      end.to = splitAddress(attributeOrEmpty(iq, "to")).full;
      if (!iq.children().empty()) {
        end.name = iq.children().front()->name();
        childNamespace = iq.children().front()->xmlns();
      }
      end.ns = childNamespace;
      end.xml = xml;
    }
    call.run(callScriptFunction, &end);
  });
}

// Takes request `id` out of the pending ones; false when it is not there.
bool takeOut(lua_State* L, const std::string& id, PendingIq& request) {
  IqRequests& r = requests(L);
  const auto found = r.pending.find(id);
  if (found == r.pending.end()) return false;
  request = std::move(found->second);
  r.pending.erase(found);
  return true;
}

void expire(lua_State* L, const std::string& id) {
  ScriptCall call(L, "SendIq");
  call.guard([&] {
    PendingIq request;
    if (!takeOut(L, id, request)) return;
    IqAnswer answer;
    answer.type = "timeout";
    answer.condition = "timeout";
    answer.id = id;
    answer.to = request.to;
    finish(L, request, answer, {});
  });
}

enum class Outcome { Sent, NotConnected, Refused };

// Reads, checks and sends one request, and makes it pending. `done` is the
// program's function, or empty for a script's request, whose function is
// already stored under the order number the request takes.
Outcome start(lua_State* L, const char* text, double timeout, std::function<void(const IqAnswer&)> done,
              std::string& id, std::string& why) {
  IqRequests& r = requests(L);
  if (r.pending.size() >= kMaxPendingIqs) {
    why = "too many pending requests (" + std::to_string(kMaxPendingIqs) + ")";
    return Outcome::Refused;
  }
  if (!(timeout > 0)) {
    why = "the timeout must be a number of seconds > 0";
    return Outcome::Refused;
  }
  const std::unique_ptr<gloox::Tag> iq = readStanzaText(text, why);
  if (!iq) return Outcome::Refused;
  if (iq->name() != "iq") {
    why = "an iq element expected, got " + iq->name();
    return Outcome::Refused;
  }
  const std::string& type = iq->findAttribute("type");
  if (type != "get" && type != "set") {
    why = "an iq of type get or set expected, got " + (type.empty() ? std::string("none") : "'" + type + "'");
    return Outcome::Refused;
  }
  const std::string to = iq->findAttribute("to");
  if (to.empty()) {
    why = "the iq has no to";
    return Outcome::Refused;
  }
  id = iq->findAttribute("id");
  if (id.empty()) {
    do {
      id = "iq" + std::to_string(++r.nextId);
    } while (r.pending.count(id));
    iq->addAttribute("id", id);
  } else if (r.pending.count(id)) {
    why = "the id '" + id + "' is in use by a pending request";
    return Outcome::Refused;
  }
  const std::string xml = iq->xml();

  PendingIq request;
  request.id = id;
  request.to = to;
  request.order = r.nextOrder;
  request.done = std::move(done);
  PendingIq& pending = r.pending.emplace(id, std::move(request)).first->second;
  // A request that ends otherwise takes its timer back, so the timer finds
  // its own request under the id.
  const long long timer = addProgramTimer(L, timeout, [L, id] { expire(L, id); });
  if (timer == 0) {
    r.pending.erase(id);
    throw std::bad_alloc();
  }
  pending.timer = timer;
  Output* out = stateData(L).output;
  // A write that failed ended the connection: the request is not out.
  if (!out || !out->sendStanza(xml)) {
    cancelProgramTimer(L, timer);
    r.pending.erase(id);
    why = "not connected";
    return Outcome::NotConnected;
  }
  ++r.nextOrder;
  return Outcome::Sent;
}

// The requests taken out of the pending ones, in the order they were sent.
std::vector<PendingIq> takeAll(lua_State* L) {
  IqRequests& r = requests(L);
  std::vector<PendingIq> all;
  all.reserve(r.pending.size());
  for (auto& entry : r.pending) {
    cancelProgramTimer(L, entry.second.timer);
    all.push_back(std::move(entry.second));
  }
  r.pending.clear();
  std::sort(all.begin(), all.end(), [](const PendingIq& a, const PendingIq& b) { return a.order < b.order; });
  return all;
}

}  // namespace

std::optional<std::string> sendIqRequest(lua_State* L, const std::string& xml, double timeoutSeconds,
                                         std::function<void(const IqAnswer&)> done, std::string* why) {
  std::string id, reason;
  if (!done) done = [](const IqAnswer&) {};
  const Outcome outcome = start(L, xml.c_str(), timeoutSeconds, std::move(done), id, reason);
  if (why) *why = reason;
  if (outcome != Outcome::Sent) return std::nullopt;
  return id;
}

int lcSendIq(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);  // a number counts, as everywhere
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_Number timeout = kDefaultIqTimeout;
  if (!lua_isnoneornil(L, 3)) {
    timeout = luaL_checknumber(L, 3);
    luaL_argcheck(L, timeout > 0, 3, "a number of seconds > 0 expected");  // NaN fails too
  }
  // The function is kept under the order number the request takes, before
  // any C++ object is made (an error raised by Lua skips destructors).
  const unsigned long long order = requests(L).nextOrder;
  pushFunctions(L);
  lua_pushnumber(L, static_cast<lua_Number>(order));
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  lua_pop(L, 1);

  Outcome outcome = Outcome::Refused;
  bool outOfMemory = false;
  std::string id, why;
  try {
    outcome = start(L, text, timeout, nullptr, id, why);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outcome != Outcome::Sent) forgetFunction(L, order);
  if (outOfMemory) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  switch (outcome) {
    case Outcome::Sent:
      pushScriptText(L, id);
      return 1;
    case Outcome::NotConnected:
      lua_pushboolean(L, false);
      return 1;
    case Outcome::Refused:
      break;
  }
  lua_pushnil(L);
  pushScriptText(L, why);
  return 2;
}

bool takeIqAnswer(lua_State* L, const gloox::Tag& iq, std::string_view text) {
  IqRequests& r = requests(L);
  if (r.pending.empty()) return false;
  const std::string& type = attributeOrEmpty(iq, "type");
  if (type != "result" && type != "error") return false;
  const auto found = r.pending.find(attributeOrEmpty(iq, "id"));
  if (found == r.pending.end() || !sameAddress(attributeOrEmpty(iq, "from"), found->second.to)) return false;
  ScriptCall call(L, "SendIq");
  call.guard([&] {
    PendingIq request = std::move(found->second);
    r.pending.erase(found);
    cancelProgramTimer(L, request.timer);
    IqAnswer answer;
    answer.type = type;
    if (type == "error") answer.condition = errorCondition(iq);
    answer.id = attributeOrEmpty(iq, "id");
    answer.from = attributeOrEmpty(iq, "from");
    answer.to = request.to;
    answer.element = &iq;
    finish(L, request, answer, text);
  });
  return true;
}

void endPendingIqs(lua_State* L) {
  if (requests(L).pending.empty()) return;
  ScriptCall call(L, "SendIq");
  call.guard([&] {
    std::vector<PendingIq> ended = takeAll(L);
    for (PendingIq& request : ended) {
      IqAnswer answer;
      answer.type = "timeout";
      answer.condition = "disconnected";
      answer.id = request.id;
      answer.to = request.to;
      finish(L, request, answer, {});
    }
  });
}

void dropPendingIqs(lua_State* L) {
  IqRequests& r = requests(L);
  for (auto& entry : r.pending) cancelProgramTimer(L, entry.second.timer);
  r.pending.clear();
  // The functions go with their table; setting a field to nil never
  // allocates.
  lua_pushlightuserdata(L, &functionsKey);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

size_t pendingIqCount(lua_State* L) { return requests(L).pending.size(); }

std::string errorCondition(const gloox::Tag& iq) {
  for (const gloox::Tag* child : iq.children()) {
    if (child->name() != "error" || !child->prefix().empty()) continue;
    for (const gloox::Tag* condition : child->children()) {
      if (condition->xmlns() == kStanzaErrors && condition->name() != "text") return condition->name();
    }
    return std::string();
  }
  return std::string();
}

bool sameAddress(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view address, std::string_view& bare, std::string_view& resource) {
    const size_t slash = address.find('/');
    bare = address.substr(0, slash);
    resource = slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
  };
  std::string_view bareA, resourceA, bareB, resourceB;
  split(a, bareA, resourceA);
  split(b, bareB, resourceB);
  return resourceA == resourceB && equalIgnoringCase(bareA, bareB);
}
