// HTTP from the script: HttpRequest(req, fn) starts a transfer and returns
// at once; fn(r) runs once it is over, between stanzas, through the one way
// into the script. The transfers run on libcurl's multi interface, whose
// sockets and timer are sources of the bot's one loop: no thread waits for
// them. They belong to the script state that started them.
#pragma once

#include <memory>
#include <unordered_map>

#include <curl/curl.h>
#include <systemd/sd-event.h>

#include <lua.hpp>

// The most transfers one state has in flight; HttpRequest refuses more.
constexpr int kMaxHttpInFlight = 1000;
// The largest response body taken; a larger one ends the transfer.
constexpr long long kMaxHttpBody = 16LL * 1024 * 1024;

struct HttpTransfer;

// The transfers of one script state: a multi handle, its sources in the
// loop, and each transfer in flight by its id. Destroying it drops them all
// without a call. The transfers' sockets are watched by an epoll set of
// their own, one source of the loop: each turn of the loop handles a few of
// them, so that a burst of answers never holds up the stanzas for long.
struct HttpTransfers {
  explicit HttpTransfers(lua_State* state, sd_event* loop);
  ~HttpTransfers();
  HttpTransfers(const HttpTransfers&) = delete;
  HttpTransfers& operator=(const HttpTransfers&) = delete;

  lua_State* L;  // the state's main thread, where the functions run
  sd_event* loop;
  CURLM* multi;
  sd_event_source* timer = nullptr;
  int sockets = -1;                       // the epoll set of the transfers' sockets
  sd_event_source* socketsReady = nullptr;  // ... as a source of the loop
  std::unordered_map<long long, std::unique_ptr<HttpTransfer>> inFlight;
  long long nextId = 0;
};

// The loop the transfers of every state run in, or nullptr (then
// HttpRequest refuses, saying so). Set by the bot before it connects.
void setHttpLoop(sd_event* loop);

int lcHttpRequest(lua_State* L);  // HttpRequest(req, fn) -> id, or nil and why

// Installs HttpRequest as a global.
void installHttpRequests(lua_State* L);

// Drops the state's transfers without calling their functions, closes its
// connections, and refuses new transfers from then on (a stop). Not from
// inside one of their functions.
void dropHttpRequests(lua_State* L);

// Asked from a signal handler when a stop comes: from now on no transfer's
// function runs, though the stop has not yet dropped them. Safe in a signal
// handler.
void holdHttpCalls();

// How many transfers the state has in flight.
int httpRequestsInFlight(lua_State* L);
