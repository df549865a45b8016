// IQ requests that wait for their answers: the script's SendIq(xml, fn
// [, timeout]) and the same for the program's own requests, with a C++
// function in place of the script's. Each request sent is pending until its
// answer comes (a result or an error with its id, from the address it was
// sent to), its time is up, or the connection ends; then its function runs
// once. At a stop, pending requests are dropped without a call. They belong
// to the script state, so a new state starts with none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <lua.hpp>

namespace gloox {
class Tag;
}

// At most this many requests are pending at once.
constexpr size_t kMaxPendingIqs = 10000;
// The time an answer has when the sender names none, in seconds.
constexpr double kDefaultIqTimeout = 30;

// How a request ended, as its function is told.
struct IqAnswer {
  std::string type;       // "result" or "error" (an answer came), or "timeout"
  std::string condition;  // an error's defined condition, "timeout", "disconnected", or ""
  std::string id;         // the request's id
  std::string from;       // the answer's sender as received; "" when no answer came
  std::string to;         // the address the request was sent to
  // The answer, valid while the function runs; nullptr when none came.
  const gloox::Tag* element = nullptr;
};

// One request sent and not yet ended. A request of the script's keeps its
// function in the state's registry, under its order number; the program's
// own keeps `done`.
struct PendingIq {
  std::string id;
  std::string to;
  unsigned long long order = 0;  // the order of sending
  long long timer = 0;           // the program timer of its timeout
  std::function<void(const IqAnswer&)> done;  // empty for the script's
};

// The pending requests of one script state, by id.
struct IqRequests {
  std::unordered_map<std::string, PendingIq> pending;
  unsigned long long nextOrder = 1;
  unsigned long long nextId = 0;  // for the ids the program makes
};

// Sends `xml`, one iq element of type get or set with a `to`, read as
// SendStanza reads it, and calls `done` once when it ends (never from inside
// this call). An empty or missing id gets a fresh one. Returns the id when
// sent; nullopt when not: refused (the reason goes to `why`) or no
// connection (`why` is then "not connected").
std::optional<std::string> sendIqRequest(lua_State* L, const std::string& xml, double timeoutSeconds,
                                         std::function<void(const IqAnswer&)> done, std::string* why = nullptr);

// SendIq(xml, fn [, timeout]) -> the id; false when there is no connection;
// nil and why when refused.
int lcSendIq(lua_State* L);

// Gives `iq`, a result or an error received, to the pending request it
// answers, and runs that request's function. False when it answers none:
// the caller dispatches it as usual.
bool takeIqAnswer(lua_State* L, const gloox::Tag& iq, std::string_view text);

// The connection ended: every pending request's function runs, in the order
// the requests were sent, with condition "disconnected".
void endPendingIqs(lua_State* L);

// A stop: pending requests are dropped, their functions not called.
void dropPendingIqs(lua_State* L);

// How many requests are pending.
size_t pendingIqCount(lua_State* L);

// The defined condition of an error answer (the name of the first child of
// its <error> in the stanza errors' namespace), or "" when there is none.
std::string errorCondition(const gloox::Tag& iq);

// Whether two addresses name the same entity: node and domain compared
// without regard to ASCII case, the resource exactly.
bool sameAddress(std::string_view a, std::string_view b);
