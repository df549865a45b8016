/*
 * Runs the script's outgoing HTTP requests through libcurl's multi interface on an sd-event loop.
 * lcHttpRequest() checks a request, builds an HttpTransfer and adds it to the state's
 * HttpTransfers, which is made on first use. libcurl names its sockets and its timeout through
 * watchSocket() and setTimer(); the loop then calls onSocketsReady() or onTimeout(), which drive
 * libcurl and let checkDone() call the script's function. setHttpLoop() has to come before the
 * first request, and dropHttpRequests() ends the transfers without calling their functions.
 */
#include "script/http_requests.h"

#include <cctype>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "script/call.h"
#include "script/state.h"

// One transfer in flight: its handle, what it sends, what came back so far,
// and the script's function, kept as a registry reference.
struct HttpTransfer {
  // The destructor uses the owner's multi handle and Lua state, so the owner has to outlive the
  // transfer.
  HttpTransfers* owner = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  long long id = 0;
  int function = LUA_NOREF;
  std::string body;
  bool tooLarge = false;
  char error[CURL_ERROR_SIZE] = {};

  // The header list is freed after the handle because libcurl keeps a pointer to it, not a copy.
  // Removing a handle that checkDone() has already taken off the multi handle does nothing.
  ~HttpTransfer() {
    if (easy) {
      curl_multi_remove_handle(owner->multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
    if (function != LUA_NOREF) luaL_unref(owner->L, LUA_REGISTRYINDEX, function);
  }
};

namespace {

sd_event* httpLoop = nullptr;
// A sig_atomic_t, so that a signal handler may set it.
volatile std::sig_atomic_t callsHeld = 0;

// setTimer() needs this clock: its due times are given to the loop as CLOCK_MONOTONIC.
long long monotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A thousand transfers in flight are a thousand sockets: the soft limit on
// open files (often 1024) is raised to the hard one, once.
void allowManySockets() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a failure is not tried again.
  done = true;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void checkDone(HttpTransfers& t);

// How many ready sockets one turn of the loop hands to libcurl: one, so that
// a stanza that comes during a burst of answers waits for one answer at most.
constexpr int kSocketsPerTurn = 1;

// The loop watches the epoll descriptor, which stays readable while a socket in it is ready.
// Sockets left over by this turn therefore bring the loop back here.
int onSocketsReady(sd_event_source*, int, uint32_t, void* self) {
  auto& t = *static_cast<HttpTransfers*>(self);
  epoll_event ready[kSocketsPerTurn];
  // Timeout 0 keeps the loop from blocking. On failure count is -1, the for loop is skipped and
  // finished transfers are still looked at.
  const int count = epoll_wait(t.sockets, ready, kSocketsPerTurn, 0);
  for (int i = 0; i < count; ++i) {
    int flags = 0;
    if (ready[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (ready[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (ready[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(t.multi, ready[i].data.fd, flags, &running);
  }
  checkDone(t);
  return 0;
}

int onTimeout(sd_event_source*, uint64_t, void* self) {
  auto& t = *static_cast<HttpTransfers*>(self);
  int running = 0;
  curl_multi_socket_action(t.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  checkDone(t);
  return 0;
}

// libcurl says which sockets to watch, and for what. A socket it knows is
// marked with a non-null socketp.
int watchSocket(CURL*, curl_socket_t fd, int what, void* self, void* known) {
  auto& t = *static_cast<HttpTransfers*>(self);
  // Clearing the mark matters because the system reuses descriptor numbers: a new socket with the
  // same number must be added, not modified.
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(t.sockets, EPOLL_CTL_DEL, fd, nullptr);
    curl_multi_assign(t.multi, fd, nullptr);
    return 0;
  }
  // The mask is built anew each time, as EPOLL_CTL_MOD replaces the old one. CURL_POLL_INOUT has
  // both bits and so sets both events.
  epoll_event watch = {};
  watch.data.fd = fd;
  if (what & CURL_POLL_IN) watch.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) watch.events |= EPOLLOUT;
  if (epoll_ctl(t.sockets, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &watch) < 0) return -1;
  // The address serves as a mark alone; nothing reads it back as an HttpTransfers. The next call
  // for this socket gets it as known and picks EPOLL_CTL_MOD, since adding a watched socket again
  // would fail.
  if (!known) curl_multi_assign(t.multi, fd, &t);
  return 0;
}

// libcurl says when it wants to be called again, -1 for never.
int setTimer(CURLM*, long timeoutMs, void* self) {
  auto& t = *static_cast<HttpTransfers*>(self);
  if (timeoutMs < 0) {
    if (t.timer) sd_event_source_set_enabled(t.timer, SD_EVENT_OFF);
    return 0;
  }
  // At 5000000 microseconds a timeout of 250 ms is due at 5250000. A timeout of 0 is due at once
  // but still goes through the loop, because libcurl must not be called again from inside its own
  // callback.
  const uint64_t due = static_cast<uint64_t>(monotonicMicros()) + static_cast<uint64_t>(timeoutMs) * 1000;
  if (!t.timer) return sd_event_add_time(t.loop, &t.timer, CLOCK_MONOTONIC, due, 1000, onTimeout, &t) < 0 ? -1 : 0;
  // The source switches itself off after it fires, so it needs both a new time and enabling.
  sd_event_source_set_time(t.timer, due);
  sd_event_source_set_enabled(t.timer, SD_EVENT_ONESHOT);
  return 0;
}

size_t takeBody(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<HttpTransfer*>(self);
  const size_t bytes = size * count;
  // Checked before appending, so the body does not grow past kMaxHttpBody; a body of exactly that
  // size is accepted.
  if (transfer.body.size() + bytes > static_cast<size_t>(kMaxHttpBody)) {
    transfer.tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  // An exception must not pass through libcurl's C frames. Returning fewer bytes than were offered
  // makes libcurl end the transfer.
  try {
    transfer.body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

// The short reason a transfer failed, as the script sees it in r.error.
std::string reasonOf(const HttpTransfer& transfer, CURLcode code) {
  // tooLarge is tested first because libcurl reports takeBody()'s refusal as a plain write error.
  // The other code comes when the server announces a size over the limit.
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return "response too large";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_CONNECT: return "could not connect";
    case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve host";
    case CURLE_UNSUPPORTED_PROTOCOL: return "redirect to a scheme other than http or https";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    default: break;
  }
  // libcurl does not fill the error buffer for every failure; the general text for the code stands
  // in when it is empty.
  const std::string detail = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "TLS: " + detail;
    default: return detail;
  }
}

struct Outcome {
  HttpTransfer* transfer;
  const char* error;  // "" for a response
};

// Gives the table on top of the stack the response's headers, by lower-case
// name, repeated ones joined with ", ".
void pushHeaders(lua_State* L, CURL* easy) {
  lua_newtable(L);
  // Request -1 means the last one, so after a redirect the headers of the earlier responses are
  // not mixed in.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h));) {
    luaL_Buffer name;
    luaL_buffinit(L, &name);
    for (const char* c = h->name; *c; ++c) luaL_addchar(&name, static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    luaL_pushresult(&name);
    // One copy of the name is used up by the lookup, the other stays as the key for lua_rawset. If
    // "a" is stored and "b" comes, "a", ", " and "b" are joined, and "a, b" replaces the old
    // value.
    lua_pushvalue(L, -1);
    lua_rawget(L, -3);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_pushstring(L, h->value);
    } else {
      lua_pushliteral(L, ", ");
      lua_pushstring(L, h->value);
      lua_concat(L, 3);
    }
    lua_rawset(L, -3);
  }
}

// Calls the function of the transfer at light userdata 1 with r.
int callFunction(lua_State* L) {
  const auto& outcome = *static_cast<const Outcome*>(lua_touserdata(L, 1));
  HttpTransfer& transfer = *outcome.transfer;
  lua_rawgeti(L, LUA_REGISTRYINDEX, transfer.function);
  // A failed transfer shows status 0, an empty body and no headers, even if part of a response had
  // arrived.
  const bool failed = *outcome.error != '\0';
  long status = 0;
  if (!failed) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
  lua_createtable(L, 0, 6);
  lua_pushnumber(L, static_cast<lua_Number>(status));
  lua_setfield(L, -2, "status");
  if (failed) {
    lua_pushliteral(L, "");
  } else {
    lua_pushlstring(L, transfer.body.data(), transfer.body.size());
  }
  lua_setfield(L, -2, "body");
  if (failed) {
    lua_newtable(L);
  } else {
    pushHeaders(L, transfer.easy);
  }
  lua_setfield(L, -2, "headers");
  lua_pushstring(L, url ? url : "");
  lua_setfield(L, -2, "url");
  lua_pushstring(L, outcome.error);
  lua_setfield(L, -2, "error");
  lua_pushnumber(L, static_cast<lua_Number>(transfer.id));
  lua_setfield(L, -2, "id");
  // An error in the script's function passes through here to the ScriptCall in checkDone(), which
  // prints it under the name HttpRequest.
  lua_call(L, 1, 0);
  return 0;
}

// Takes the transfers that are over off the multi handle, one by one, and
// calls each one's function. A function may start new transfers meanwhile.
void checkDone(HttpTransfers& t) {
  int left = 0;
  // The flag is read before each message, so a hold set during one callback stops the next.
  // Results not yet taken stay queued in libcurl.
  while (!callsHeld) {
    CURLMsg* message = curl_multi_info_read(t.multi, &left);
    if (!message) break;
    if (message->msg != CURLMSG_DONE) continue;
    HttpTransfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    // The result is copied now because the message does not survive curl_multi_remove_handle().
    const CURLcode code = message->data.result;
    const auto found = transfer ? t.inFlight.find(transfer->id) : t.inFlight.end();
    if (found == t.inFlight.end()) continue;
    // The transfer leaves the map before the script runs, so it no longer counts as in flight and
    // requests started by the function cannot disturb it. It is freed at the end of this pass.
    std::unique_ptr<HttpTransfer> done = std::move(found->second);
    t.inFlight.erase(found);
    // The handle is taken off but not cleaned up: callFunction() still reads the status, URL and
    // headers from it.
    curl_multi_remove_handle(t.multi, done->easy);
    std::string error;
    ScriptCall call(t.L, "HttpRequest");
    if (!call.guard([&] { error = code == CURLE_OK ? "" : reasonOf(*done, code); })) continue;
    const Outcome outcome{done.get(), error.c_str()};
    call.run(callFunction, const_cast<Outcome*>(&outcome));
  }
}

HttpTransfers& transfersOf(lua_State* L) {
  StateData& data = stateData(L);
  // The transfers get data.main and not L, which may be a coroutine that has been collected by the
  // time an answer comes.
  if (!data.http) data.http = std::make_unique<HttpTransfers>(data.main, httpLoop);
  return *data.http;
}

// What a token may hold (a method, a header's name).
bool isToken(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

bool isHeaderValue(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // A line end would start another header line in the request, and a null would cut the text
    // short, since libcurl takes it as a C string.
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  }
  return true;
}

// The request as the script gave it, read before any C++ object is made.
struct Request {
  // These pointers lead into Lua strings. readRequest() leaves the fields on the stack, which
  // keeps the collector from freeing them before configure() has used them.
  const char* url = nullptr;
  const char* method = "GET";
  const char* body = nullptr;
  size_t bodyLength = 0;
  const char* cafile = nullptr;
  // In seconds; configure() caps it at 1e6, which makes 1e9 milliseconds and fits a 32-bit long.
  double timeout = 30;
  bool follow = false;
  curl_slist* headers = nullptr;  // freed by the caller, also on a refusal
  const char* why = nullptr;      // the refusal, or nullptr
};

// Field `name` of the table at 1, pushed.
int field(lua_State* L, const char* name) {
  lua_getfield(L, 1, name);
  return lua_type(L, -1);
}

void readRequest(lua_State* L, Request& r) {
  if (field(L, "url") != LUA_TSTRING) {
    r.why = "url: a string expected";
    return;
  }
  r.url = lua_tostring(L, -1);
  const int method = field(L, "method");
  size_t length = 0;
  if (method != LUA_TNIL) {
    r.method = method == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    if (!r.method || !isToken(r.method, length)) {
      r.why = "method: a method name expected (GET, POST, ...)";
      return;
    }
  }
  const int body = field(L, "body");
  if (body == LUA_TSTRING) {
    r.body = lua_tolstring(L, -1, &r.bodyLength);
  } else if (body != LUA_TNIL) {
    r.why = "body: a string expected";
    return;
  }
  const int timeout = field(L, "timeout");
  if (timeout != LUA_TNIL) {
    // Any other type becomes -1 and is refused by the test that catches 0 and negative numbers.
    r.timeout = timeout == LUA_TNUMBER ? lua_tonumber(L, -1) : -1;
    if (!(r.timeout > 0)) {  // NaN too
      r.why = "timeout: a number of seconds > 0 expected";
      return;
    }
  }
  const int follow = field(L, "follow");
  if (follow != LUA_TNIL && follow != LUA_TBOOLEAN) {
    r.why = "follow: true or false expected";
    return;
  }
  r.follow = lua_toboolean(L, -1);
  const int cafile = field(L, "cafile");
  if (cafile == LUA_TSTRING) {
    r.cafile = lua_tostring(L, -1);
  } else if (cafile != LUA_TNIL) {
    r.why = "cafile: a file name expected";
    return;
  }
  const int headers = field(L, "headers");
  if (headers == LUA_TNIL) return;
  if (headers != LUA_TTABLE) {
    r.why = "headers: a table of name = value expected";
    return;
  }
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table)) {
    size_t nameLength = 0, valueLength = 0;
    // The type is tested first because converting a number key in place would confuse lua_next. A
    // number as the value is fine: only its copy on the stack is converted.
    const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &nameLength) : nullptr;
    const int kind = lua_type(L, -1);
    const char* value = kind == LUA_TSTRING || kind == LUA_TNUMBER ? lua_tolstring(L, -1, &valueLength) : nullptr;
    if (!name || !isToken(name, nameLength) || !value || !isHeaderValue(value, valueLength)) {
      lua_pop(L, 2);
      r.why = "headers: a header name and a value on one line expected";
      return;
    }
    // "Name;" is how libcurl is told to send a header with no value.
    lua_pushstring(L, name);
    lua_pushstring(L, valueLength ? ": " : ";");
    // The stack holds key, value, name and separator, so -3 is the value. "X-A" with "1" becomes
    // "X-A: 1", and with an empty value "X-A;".
    lua_pushvalue(L, -3);
    lua_concat(L, 3);
    // The append copies the line. On failure it returns null and leaves the old list intact, so
    // r.headers keeps it for the caller to free.
    curl_slist* more = curl_slist_append(r.headers, lua_tostring(L, -1));
    // Drops the joined line and the value; the key stays for lua_next.
    lua_pop(L, 2);
    if (!more) {
      lua_pop(L, 1);
      r.why = "not enough memory";
      return;
    }
    r.headers = more;
  }
}

// The refusal of a URL that is not http:// or https://, or nullptr.
const char* checkUrl(const char* url) {
  // Static, so the text is still there after the return. The next bad URL overwrites it, so the
  // caller copies it into Lua first.
  static char why[160];
  CURLU* parsed = curl_url();
  if (!parsed) return "not enough memory";
  // The flag lets a scheme unknown to libcurl through the parser, so that it is refused below with
  // the clearer message.
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  const char* refusal = nullptr;
  if (code != CURLUE_OK) {
    std::snprintf(why, sizeof why, "url: %s", curl_url_strerror(code));
    refusal = why;
  } else if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
    refusal = "url: only http:// and https:// are allowed";
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return refusal;
}

// Sets up the handle of a transfer. False when libcurl refused a setting.
bool configure(HttpTransfer& transfer, const Request& r) {
  // libcurl keeps the addresses of the transfer, its error buffer and its header list, so the
  // transfer must stay where it is until its handle is cleaned up. Moving the unique_ptr that
  // holds it does not move it.
  CURL* easy = transfer.easy;
  bool ok = true;
  // One failure sticks in ok, while the remaining options are still set.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_URL, r.url));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, takeBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpBody)));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::fmin(r.timeout, 1e6) * 1000)));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, "componentbot/" COMPONENTBOT_VERSION));
  if (r.follow) {
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L));
  }
  if (r.cafile) {
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, r.cafile));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));  // that file alone
  }
  // The size has to be set first: COPYPOSTFIELDS copies that many bytes at once, so a body may
  // contain nulls and the Lua string is not needed afterwards.
  if (r.body) {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodyLength)));
    set(curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, r.bodyLength ? r.body : ""));
  }
  // HEAD needs NOBODY, or libcurl would wait for a body. Setting a body makes libcurl choose POST,
  // so the method is named even when it is GET.
  if (std::strcmp(r.method, "HEAD") == 0) {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (r.body || std::strcmp(r.method, "GET") != 0) {
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method));
  }
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers));
  return ok;
}

}  // namespace

HttpTransfers::HttpTransfers(lua_State* state, sd_event* eventLoop) : L(state), loop(eventLoop), multi(curl_multi_init()) {
  sockets = epoll_create1(EPOLL_CLOEXEC);
  // A constructor that throws gets no destructor call, so what was opened is closed here.
  // lcHttpRequest() turns the exception into a Lua memory error.
  if (!multi || sockets < 0 ||
      sd_event_add_io(loop, &socketsReady, sockets, EPOLLIN, onSocketsReady, this) < 0) {
    curl_multi_cleanup(multi);
    if (sockets >= 0) close(sockets);
    throw std::bad_alloc();
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, watchSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, setTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  allowManySockets();
}

HttpTransfers::~HttpTransfers() {
  // The transfers go first because their destructors use multi. Removing handles can call
  // watchSocket() and setTimer(), so the epoll descriptor and the timer go after multi.
  inFlight.clear();
  curl_multi_cleanup(multi);
  sd_event_source_disable_unref(socketsReady);
  sd_event_source_disable_unref(timer);
  close(sockets);
}

void setHttpLoop(sd_event* loop) { httpLoop = loop; }

void holdHttpCalls() { callsHeld = 1; }

int lcHttpRequest(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // Fixes the positions the rest relies on: the table at 1, the function at 2, and fields above
  // them.
  lua_settop(L, 2);
  Request r;
  readRequest(L, r);
  StateData& data = stateData(L);
  const char* refusal = r.why;
  // The first refusal wins; each later check runs only while there is none. Wrong argument types
  // raise an error above, whereas a refusal returns nil and its reason.
  if (!refusal) refusal = checkUrl(r.url);
  if (!refusal && !httpLoop) refusal = "no event loop to run it";
  if (!refusal && data.httpStopped) refusal = "the bot is stopping";
  if (!refusal && data.http && data.http->inFlight.size() >= static_cast<size_t>(kMaxHttpInFlight)) {
    refusal = "too many requests in flight";
  }
  if (refusal) {
    curl_slist_free_all(r.headers);
    lua_pushnil(L);
    lua_pushstring(L, refusal);
    return 2;
  }
  lua_pushvalue(L, 2);
  const int function = luaL_ref(L, LUA_REGISTRYINDEX);
  // From here on no Lua call until the outcome is known.
  long long id = 0;
  bool outOfMemory = false;
  bool owned = false;  // the function belongs to a transfer, which gives it back
  try {
    HttpTransfers& t = transfersOf(L);
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->owner = &t;
    transfer->function = function;
    owned = true;
    transfer->headers = r.headers;
    // The list now belongs to the transfer; the null makes the common cleanup below a no-op for
    // it.
    r.headers = nullptr;
    transfer->easy = curl_easy_init();
    if (!transfer->easy) throw std::bad_alloc();
    if (!configure(*transfer, r)) {
      refusal = "libcurl refused the request";
    } else {
      transfer->id = ++t.nextId;
      HttpTransfer* added = transfer.get();
      // The map owns the transfer before libcurl knows its handle, so a failed insertion leaves
      // nothing behind in multi. The raw pointer taken above is needed because transfer is empty
      // after the move.
      t.inFlight.emplace(added->id, std::move(transfer));
      if (curl_multi_add_handle(t.multi, added->easy) == CURLM_OK) {
        id = added->id;
      } else {
        // Erasing runs the destructor, which frees the handle and headers and gives the function
        // back.
        t.inFlight.erase(added->id);
        refusal = "libcurl refused the request";
      }
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  curl_slist_free_all(r.headers);
  if (!owned) luaL_unref(L, LUA_REGISTRYINDEX, function);
  // Raised only here, outside the try block: lua_error does not return and could skip the
  // destructors of the C++ objects in it.
  if (outOfMemory) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  if (refusal) {
    lua_pushnil(L);
    lua_pushstring(L, refusal);
    return 2;
  }
  lua_pushnumber(L, static_cast<lua_Number>(id));
  return 1;
}

void installHttpRequests(lua_State* L) {
  lua_pushcfunction(L, lcHttpRequest);
  lua_setglobal(L, "HttpRequest");
}

void dropHttpRequests(lua_State* L) {
  StateData& data = stateData(L);
  // Set before the reset so that later requests are refused instead of making a new HttpTransfers.
  // The reset releases registry references, so the Lua state must still be open.
  data.httpStopped = true;
  data.http.reset();
}

int httpRequestsInFlight(lua_State* L) {
  StateData& data = stateData(L);
  return data.http ? static_cast<int>(data.http->inFlight.size()) : 0;
}
