/*
 * Serves HTTP from the event loop: a round of the library calls back into the code here, which
 * gathers a request, then answers it or suspends it for the script. Two contexts link the
 * callbacks: a Peer per connection, for the time limit on receiving, and a Request per request. A
 * kept request stands in both waiting_ and waitingByDue_ until an answer, a timeout, a stop or a
 * closed connection takes it out of both. Its answer is stored before the connection is resumed,
 * and the access callback sends it on a later round.
 */
#include "connection/http_listener.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include "script/call.h"
#include "script/clock.h"
#include "script/console_lines.h"
#include "script/metrics.h"
#include "script/state.h"
#include "script/store/store.h"
#include "script/timers.h"

// One request of a connection: made when its first line has come, gone once
// it has been answered (or its connection closed).
struct HttpListener::Request {
  long long id = 0;
  std::string query;  // the raw text after '?'
  std::string body;
  bool started = false;        // the headers have been looked at
  bool headersTooLarge = false;
  bool bodyTooLarge = false;
  bool waiting = false;        // kept by onHttp, its connection suspended
  bool answered = false;       // its answer is ready for the resumed connection
  lua_State* owner = nullptr;  // the state that kept it
  // When a kept request is answered 504, on clockMicros. With the id it forms the key in
  // waitingByDue_, so it must not change while the request waits.
  long long due = 0;
  MHD_Connection* connection = nullptr;
  HttpResponse response;
};

// One open connection.
struct HttpListener::Peer {
  int fd = -1;
  long long deadline = 0;
  bool timed = false;  // in deadlines_
  // Where the peer stands in deadlines_, so that it is taken out without a search. It means
  // something only while timed is true.
  std::list<Peer*>::iterator place;
};

namespace {

// In sd-event a lower number is served first.
constexpr int kPriority = 10;  // after the loop's other sources (0)
constexpr unsigned kRequestsBetweenStanzas = 4;

// Lowers ASCII letters only, so the result does not depend on the locale.
std::string lowered(const char* s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares in a time that depends on the lengths only.
bool sameSecret(const std::string& a, const std::string& b) {
  // Different lengths count as a difference from the start. Without this, a text followed by a
  // zero byte would equal the same text without it, since zeros stand in past the shorter end.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    difference |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

// The client's address as text, without the port; empty when the library gives none or the family
// is neither IPv4 nor IPv6.
std::string peerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "";
  if (!info || !info->client_addr) return text;
  if (info->client_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  } else if (info->client_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// The request's headers: lower-case names, repeated ones joined with ", ".
using Headers = std::vector<std::pair<std::string, std::string>>;

// Called by the library for each header; MHD_YES asks for the next one. "X-A: 1" followed by "x-a:
// 2" ends as one entry, x-a with "1, 2".
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<Headers*>(cls);
  const std::string name = lowered(key);
  for (auto& header : *headers) {
    if (header.first == name) {
      header.second += ", ";
      header.second += value ? value : "";
      return MHD_YES;
    }
  }
  headers->emplace_back(name, value ? value : "");
  return MHD_YES;
}

// Adds one header to the total that cls points to: "Host" with "a.b" adds 4 + 3 + 4 = 11.
MHD_Result measureHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  return MHD_YES;
}

// Carries one onHttp call into Lua and its outcome back, as light userdata. The pointers borrow
// objects of callScript and its caller, so it must not be kept after the call.
struct OnHttp {
  const HttpListener::Request* request;
  const char* method;
  const char* path;
  const Headers* headers;
  const std::string* remote;
  HttpReturn result = HttpReturn::NotFound;
  HttpResponse* response;
};

void setText(lua_State* L, const char* key, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

// Runs inside Lua, builds the request table and calls onHttp with it. A Lua error may leave this
// function by a jump, so it keeps no C++ object of its own that needs a destructor.
int callOnHttp(lua_State* L) {
  auto* call = static_cast<OnHttp*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  pushGlobalQuietly(L, "onHttp");
  // The result keeps its starting value, so a script without onHttp gives a 404.
  if (!lua_isfunction(L, 1)) return 0;  // NotFound
  lua_createtable(L, 0, 7);
  lua_pushnumber(L, static_cast<lua_Number>(call->request->id));
  lua_setfield(L, -2, "id");
  lua_pushstring(L, call->method);
  lua_setfield(L, -2, "method");
  lua_pushstring(L, call->path);
  lua_setfield(L, -2, "path");
  setText(L, "query", call->request->query);
  lua_createtable(L, 0, static_cast<int>(call->headers->size()));
  for (const auto& header : *call->headers) setText(L, header.first.c_str(), header.second);
  lua_setfield(L, -2, "headers");
  setText(L, "body", call->request->body);
  setText(L, "remote", *call->remote);
  lua_call(L, 1, 1);
  // The value onHttp returned is now on top of the stack, and is turned into a result and, where
  // there is one, a response.
  call->result = readHttpResponse(L, true, *call->response);
  return 0;
}

}  // namespace

// The library's callbacks, which reach the listener's private parts.
struct HttpCallbacks {
  // Refuses a connection once 1000 are open; peers_ is kept by the connection callback below.
  static MHD_Result accept(void* cls, const sockaddr*, socklen_t) {
    return static_cast<HttpListener*>(cls)->peers_ < HttpListener::kMaxConnections ? MHD_YES : MHD_NO;
  }

  // The context here belongs to the connection, not to a request. The other callbacks get the same
  // Peer back by asking for the socket context.
  static void connection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpListener*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new HttpListener::Peer;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      peer->fd = info ? info->connect_fd : -1;
      *context = peer;
      ++self->peers_;
      self->setDeadline(peer);
    } else if (auto* peer = static_cast<HttpListener::Peer*>(*context)) {
      // Taken out of the list before the delete, or expire() would follow a dangling pointer.
      self->clearDeadline(peer);
      --self->peers_;
      delete peer;
      *context = nullptr;
    }
  }

  // Runs when the request line has come, before the first access call. The pointer returned
  // becomes the request context that access and completed receive.
  static void* began(void* cls, const char* uri, MHD_Connection* connection) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* request = new HttpListener::Request;
    // Ids start at 1 and are not used again by this listener, so a late answer cannot reach
    // another request.
    request->id = ++self->nextId_;
    request->connection = connection;
    // The URI is still raw here: "/hook?a=1&b=2" gives "a=1&b=2", with nothing decoded.
    if (const char* query = uri ? std::strchr(uri, '?') : nullptr) request->query = query + 1;
    return request;
  }

  static void completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* request = static_cast<HttpListener::Request*>(*context);
    if (request) {
      // Still waiting means that the connection ended before an answer came. Both indexes must
      // forget the request before it is deleted; after a resume the flag is off and they already
      // have.
      if (request->waiting) {
        self->waiting_.erase(request->id);
        self->waitingByDue_.erase({request->due, request->id});
      }
      delete request;
      *context = nullptr;
    }
    // The next request on this connection has its own time to come whole.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) self->setDeadline(static_cast<HttpListener::Peer*>(info->socket_context));
  }

  // Called several times for one request: first with the headers alone, then with each piece of
  // the body, then with size 0 when it is whole, and once more after a resume. Only the last two
  // lead to an answer.
  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char* data, size_t* size, void** context) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* request = static_cast<HttpListener::Request*>(*context);
    if (!request) return MHD_NO;
    if (!request->started) {
      request->started = true;
      size_t headers = 0;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, measureHeader, &headers);
      request->headersTooLarge = headers > HttpListener::kMaxHeaders;
      // Returning without a response lets the library go on to read the body; even headers that
      // are too large are answered only at the end.
      return MHD_YES;
    }
    if (*size > 0) {
      // The library cannot answer while the body is still coming: a body
      // too large is read to its end and dropped, then answered 413.
      if (!request->bodyTooLarge && !request->headersTooLarge) {
        // Checked before the piece is added, so the body never grows past the limit: exactly
        // 1048576 bytes pass, one more sets the flag.
        if (request->body.size() + *size > HttpListener::kMaxBody) {
          request->bodyTooLarge = true;
          // The swap gives the memory back at once, which clear() need not do.
          std::string().swap(request->body);
        } else {
          request->body.append(data, *size);
        }
      }
      *size = 0;
      // The size set to 0 tells the library that the whole piece was taken; otherwise it would
      // offer the rest again.
      return MHD_YES;
    }
    // This must come before handle(), or a resumed request would be given to onHttp a second time.
    if (request->answered) {  // resumed with its answer
      self->respond(connection, request->response);
      return MHD_YES;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // The request is whole, so its receiving time stops here: neither the script nor a wait for
    // HttpRespond counts against it.
    if (info && info->socket_context) self->clearDeadline(static_cast<HttpListener::Peer*>(info->socket_context));
    // Every few requests of a round, the stanzas that came meanwhile go first.
    if (++self->requestsInRun_ % kRequestsBetweenStanzas == 0) self->stanzasFirst_();
    self->handle(connection, *request, url, method);
    return MHD_YES;
  }
};

// The settings are kept by reference and must outlive the listener.
HttpListener::HttpListener(sd_event* loop, const Settings& settings, std::function<bool()> connected,
                           std::function<void()> stanzasFirst)
    : loop_(loop), settings_(settings), connected_(std::move(connected)), stanzasFirst_(std::move(stanzasFirst)) {}

// Opens the listening socket itself and hands it to the library, so that a failed bind or listen
// can be reported with the system's own reason.
std::unique_ptr<HttpListener> HttpListener::open(sd_event* loop, const Settings& settings,
                                                std::function<bool()> connected, std::function<void()> stanzasFirst) {
  const bool ipv6 = settings.httpAddress.find(':') != std::string::npos;
  char where[128];
  std::snprintf(where, sizeof where, ipv6 ? "[%s]:%d" : "%s:%d", settings.httpAddress.c_str(), settings.httpPort);
  sockaddr_storage address = {};
  socklen_t length;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(settings.httpPort));
    inet_pton(AF_INET6, settings.httpAddress.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(settings.httpPort));
    inet_pton(AF_INET, settings.httpAddress.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener to IPv6: listening on "::" does not take the IPv4 port as well.
  if (fd >= 0 && ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1024) != 0) {
    // errno is read here, before close() could change it.
    printLineF(LineKind::Error, "\n", "Bad BotHttp: cannot listen on %s: %s", where, std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // Room for the connections the listener takes, beside the bot's own.
  rlimit files;
  // Raises only the soft limit, and never above the hard one: 1024 with a hard limit of 524288
  // becomes 4096, with a hard limit of 2048 it becomes 2048. A failure is ignored, and the
  // listener starts with the limit there is.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::unique_ptr<HttpListener> listener(new HttpListener(loop, settings, std::move(connected), std::move(stanzasFirst)));
  if (!listener->start(fd, ipv6)) {
    printLineF(LineKind::Error, "\n", "Bad BotHttp: cannot listen on %s: %s", where, "the HTTP library did not start");
    close(fd);
    return nullptr;
  }
  // From here the script's answers can reach this listener; the destructor takes the pointer back.
  setHttpAnswers(listener.get());
  return listener;
}

bool HttpListener::start(int listenFd, bool ipv6) {
  // The port is 0 because the socket passed below is already bound. No threading flag is given, so
  // the library works only when run() is called, and its callbacks run on the loop's thread.
  daemon_ = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (ipv6 ? MHD_USE_IPv6 : 0), 0,
                             HttpCallbacks::accept, this, HttpCallbacks::access, this,
                             MHD_OPTION_LISTEN_SOCKET, listenFd,
                             // Our own limit (kMaxConnections) closes new connections at once; the
                             // library's would leave them waiting.
                             MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(kMaxConnections + 100),
                             MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(kRequestMicros / 1000000),
                             // Room for 16 KiB of headers and the library's own buffers.
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 << 10),
                             MHD_OPTION_NOTIFY_CONNECTION, HttpCallbacks::connection, this,
                             MHD_OPTION_NOTIFY_COMPLETED, HttpCallbacks::completed, this,
                             MHD_OPTION_URI_LOG_CALLBACK, HttpCallbacks::began, this, MHD_OPTION_END);
  if (!daemon_) return false;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info || sd_event_add_io(loop_, &ioSource_, info->epoll_fd, EPOLLIN, onIo, this) < 0 ||
      sd_event_add_time(loop_, &timeSource_, CLOCK_MONOTONIC, 0, 1, onTime, this) < 0 ||
      sd_event_add_defer(loop_, &wakeSource_, onWake, this) < 0) {
    return false;
  }
  // sd-event creates both sources enabled for one shot, so they are turned off until rearm() or
  // resume() needs them.
  sd_event_source_set_enabled(timeSource_, SD_EVENT_OFF);
  sd_event_source_set_enabled(wakeSource_, SD_EVENT_OFF);
  // Stanzas first: when both wait, the component's input goes before a
  // round of HTTP requests.
  for (sd_event_source* source : {ioSource_, timeSource_, wakeSource_}) sd_event_source_set_priority(source, kPriority);
  rearm();
  return true;
}

// Order matters. The script's way in is cut first, then the kept requests are resumed, because the
// library must not be stopped with suspended connections. The event sources go last, since
// resume() still switches wakeSource_ on.
HttpListener::~HttpListener() {
  setHttpAnswers(nullptr);
  if (daemon_) {
    endWaits(503);
    run();
    MHD_stop_daemon(daemon_);  // closes every connection, through the callbacks
  }
  sd_event_source_disable_unref(ioSource_);
  sd_event_source_disable_unref(timeSource_);
  sd_event_source_disable_unref(wakeSource_);
}

// One round of the library. The callbacks run inside it, and so may the script; the count starts
// anew, so the 4th, 8th and later whole requests of each round let stanzas go first.
void HttpListener::run() {
  requestsInRun_ = 0;
  MHD_run(daemon_);
}

// A descriptor is ready. The timer is set again after the round, which may have added or removed
// deadlines.
int HttpListener::onIo(sd_event_source*, int, uint32_t, void* self) {
  auto* listener = static_cast<HttpListener*>(self);
  listener->run();
  listener->rearm();
  return 0;
}

int HttpListener::onWake(sd_event_source*, void* self) {
  auto* listener = static_cast<HttpListener*>(self);
  listener->run();
  listener->rearm();
  return 0;
}

int HttpListener::onTime(sd_event_source*, uint64_t, void* self) {
  auto* listener = static_cast<HttpListener*>(self);
  // On a virtual clock our own limits expire only through clockMoved(); the timer then serves just
  // the library's timeout.
  if (!clockIsVirtual()) listener->expire();
  listener->run();
  listener->rearm();
  return 0;
}

void HttpListener::clockMoved() {
  // Expiring comes first, so that the round after it already handles the sockets shut down and the
  // requests resumed.
  expire();
  run();
  rearm();
}

// Sets the one timer to the earliest of the library's timeout, the first receiving deadline and
// the first wait; -1 means none so far. A library timeout of 250 ms becomes the steady time plus
// 250000. The times are compared directly, so on a real clock clockMicros and steadyMicros must
// count from the same start.
void HttpListener::rearm() {
  long long due = -1;
  MHD_UNSIGNED_LONG_LONG millis = 0;
  if (MHD_get_timeout(daemon_, &millis) == MHD_YES) due = steadyMicros() + static_cast<long long>(millis) * 1000;
  if (!clockIsVirtual()) {
    if (!deadlines_.empty() && (due < 0 || deadlines_.front()->deadline < due)) due = deadlines_.front()->deadline;
    if (!waitingByDue_.empty() && (due < 0 || waitingByDue_.begin()->first < due)) due = waitingByDue_.begin()->first;
  }
  if (due < 0) {
    sd_event_source_set_enabled(timeSource_, SD_EVENT_OFF);
    return;
  }
  sd_event_source_set_time(timeSource_, static_cast<uint64_t>(due));
  sd_event_source_set_enabled(timeSource_, SD_EVENT_ONESHOT);
}

// Every deadline is the current time plus the same span, so adding at the end keeps the list
// sorted without a search. A different span per peer would break that order, on which expire() and
// rearm() rely. Clearing first keeps a peer from standing in the list twice.
void HttpListener::setDeadline(Peer* peer) {
  clearDeadline(peer);
  peer->deadline = clockMicros() + kRequestMicros;
  peer->place = deadlines_.insert(deadlines_.end(), peer);
  peer->timed = true;
}

void HttpListener::clearDeadline(Peer* peer) {
  // Callers need not know whether the peer is listed: a second call does nothing.
  if (!peer->timed) return;
  deadlines_.erase(peer->place);
  peer->timed = false;
}

void HttpListener::expire() {
  const long long now = clockMicros();
  // The library's own timeout starts again on every byte: a client that
  // sends one now and then is closed here, when its request is not whole in
  // time. Shutting the socket down makes the library close it.
  while (!deadlines_.empty() && deadlines_.front()->deadline <= now) {
    Peer* peer = deadlines_.front();
    // Taken out here so that the loop moves on; the Peer itself lives until the library reports
    // the connection closed.
    clearDeadline(peer);
    if (peer->fd >= 0) shutdown(peer->fd, SHUT_RDWR);
  }
  while (!waitingByDue_.empty() && waitingByDue_.begin()->first <= now) {
    // resume() removes the entry from both indexes, which is what ends this loop. A request kept
    // at second 5 is due at second 35.
    resume(*waiting_.at(waitingByDue_.begin()->second), HttpResponse{504, "", {}});
  }
}

// Moves a kept request from waiting to answered. The response is copied into the request, because
// it is sent only when the library calls access again, after the caller's object may be gone.
void HttpListener::resume(Request& request, const HttpResponse& response) {
  waiting_.erase(request.id);
  waitingByDue_.erase({request.due, request.id});
  request.waiting = false;
  request.answered = true;
  request.response = response;
  MHD_resume_connection(request.connection);
  // The resumed connection is the library's again on its next run, which
  // may be called from inside a callback of its own: the loop does it.
  sd_event_source_set_enabled(wakeSource_, SD_EVENT_ONESHOT);
}

// Each resume removes the first entry, so the loop ends when none is left.
void HttpListener::endWaits(int status) {
  while (!waiting_.empty()) resume(*waiting_.begin()->second, HttpResponse{status, "", {}});
}

void HttpListener::beginStop() {
  // Set first, so that requests arriving during the rounds below get 503 and answers carry
  // "Connection: close".
  stopping_ = true;
  // The library stops accepting and gives the listening socket back, and closing it is then up to
  // the caller. Open connections go on.
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET) close(listening);
  endWaits(503);
  // The answers go out now: the loop may end before it waits again.
  for (int i = 0; i < 3; ++i) run();
  rearm();
}

// Returns false when the id is unknown, was already answered or timed out, or was kept by another
// script state, and also when the client has left.
bool HttpListener::answer(lua_State* owner, long long id, const HttpResponse& response) {
  const auto found = waiting_.find(id);
  if (found == waiting_.end() || found->second->owner != owner) return false;
  Request& request = *found->second;
  // The library does not notice a client that left while its request was
  // kept: the socket tells.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(request.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  pollfd socket = {info ? info->connect_fd : -1, POLLRDHUP, 0};
  // The poll has a zero timeout, so it only looks at the socket and never holds up the loop.
  const bool gone = socket.fd < 0 || (poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)));
  // Resumed even when the client is gone, so that the request leaves both indexes and the library
  // can finish with the connection.
  resume(request, response);
  return !gone;
}

// With no token set, every request passes. Otherwise the whole header value must equal "Bearer "
// and the token; a missing header is compared as an empty text and fails.
bool HttpListener::authorized(MHD_Connection* connection) const {
  if (settings_.httpToken.empty()) return true;
  const char* given = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  return sameSecret(given ? given : "", "Bearer " + settings_.httpToken);
}

void HttpListener::respond(MHD_Connection* connection, int status, const std::string& body) {
  HttpResponse response{status, body, {{"Content-Type", "text/plain; charset=utf-8"}}};
  respond(connection, response);
}

void HttpListener::respond(MHD_Connection* connection, const HttpResponse& response) {
  // The body is copied because the response often lives on the caller's stack, while the library
  // sends it later.
  MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return;
  for (const auto& header : response.headers) MHD_add_response_header(r, header.first.c_str(), header.second.c_str());
  if (stopping_) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  // Only an answer the library accepted is counted.
  if (MHD_queue_response(connection, static_cast<unsigned int>(response.status), r) == MHD_YES) {
    countHttpAnswer(response.status);
  }
  // Drops this function's reference; a queued response is held by the library until it has been
  // sent.
  MHD_destroy_response(r);
}

// The order of the checks decides the answer. The token is checked before the body size and before
// any path, so /health and /metrics need it too, and a body too large without the token gets 401,
// not 413.
void HttpListener::handle(MHD_Connection* connection, Request& request, const char* url, const char* method) {
  if (stopping_) return respond(connection, 503, "stopping");
  if (request.headersTooLarge) return respond(connection, 431, "headers too large");
  if (!authorized(connection)) {
    HttpResponse response{401, "unauthorized", {{"Content-Type", "text/plain; charset=utf-8"},
                                                {"WWW-Authenticate", "Bearer"}}};
    return respond(connection, response);
  }
  if (request.bodyTooLarge) return respond(connection, 413, "body too large");
  // HEAD is treated like GET. Other methods on /health and /metrics go on to the script.
  const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  if (get && std::strcmp(url, "/health") == 0) {
    if (!connected_()) return respond(connection, 503, "disconnected");
    // A store whose server went away: the bot answers, but keeps nothing.
    if (const Store* store = theStore(); store && store->reconnectDue() >= 0) {
      return respond(connection, 503, "store unavailable");
    }
    return respond(connection, 200, "connected");
  }
  if (get && std::strcmp(url, "/metrics") == 0) {
    MetricsSnapshot now;
    now.connected = connected_();
    now.timersPending = static_cast<long long>(stateData(L).timers->pending.size());
    // Lua gives whole KiB and the remaining bytes apart: 300 and 512 make 300 * 1024 + 512 =
    // 307712.
    now.luaMemoryBytes = static_cast<long long>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
    HttpResponse response{200, metricsText(now), {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}};
    return respond(connection, response);
  }
  callScript(connection, request, url, method);
}

// Calls onHttp and acts on the outcome: 500 when the call failed, 404 when there is no answer, the
// script's response, or else the request is kept for HttpRespond.
void HttpListener::callScript(MHD_Connection* connection, Request& request, const char* url, const char* method) {
  HttpResponse response;
  // Stays false unless the run succeeds, so a call that ends early is also answered 500.
  bool ok = false;
  HttpReturn result = HttpReturn::NotFound;
  {
    ScriptCall call(L, "onHttp");
    call.guard([&] {
      Headers headers;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &headers);
      const std::string remote = peerAddress(connection);
      OnHttp onHttp{&request, method, url, &headers, &remote, HttpReturn::NotFound, &response};
      ok = call.run(callOnHttp, &onHttp);
      result = onHttp.result;
    });
  }
  if (!ok) return respond(connection, 500, "");
  if (result == HttpReturn::NotFound) return respond(connection, 404, "");
  if (result == HttpReturn::Response) return respond(connection, response);
  // With 1000 requests kept, the next one is turned away here, although onHttp has already run for
  // it.
  if (waiting_.size() >= kMaxWaiting) {
    printLineF(LineKind::Warning, "\n", "HTTP: %zu requests wait on HttpRespond already: request %lld answered 503", waiting_.size(),
                request.id);
    return respond(connection, 503, "");
  }
  // From here completed() has to take the request out of both indexes if the connection closes.
  // The entry is made only after onHttp has returned, so answer() for this id returns false while
  // onHttp still runs.
  request.waiting = true;
  request.owner = L;
  request.due = clockMicros() + kWaitMicros;
  waiting_[request.id] = &request;
  waitingByDue_.insert({request.due, request.id});
  // The library leaves a suspended connection alone, its own timeout included, so only the due
  // time set above ends a wait that nobody answers.
  MHD_suspend_connection(connection);
}
