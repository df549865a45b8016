// The bot's HTTP listener (BotHttp): webhooks for the script (onHttp,
// HttpRespond), /health and /metrics. libmicrohttpd runs it inside the bot's
// one loop, in its epoll mode without threads: its epoll descriptor is one
// io source of the loop, and one time source wakes it for its timeouts and
// for ours. It belongs to the process, not to a script state: a request
// kept by one state is answered by that state or by a timeout.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <systemd/sd-event.h>

#include "script/http.h"
#include "script/settings.h"

struct MHD_Daemon;
struct MHD_Connection;

class HttpListener : public HttpAnswers {
 public:
  // The limits.
  static constexpr size_t kMaxBody = 1 << 20;
  static constexpr size_t kMaxHeaders = 16 << 10;
  static constexpr size_t kMaxConnections = 1000;
  static constexpr size_t kMaxWaiting = 1000;
  static constexpr long long kRequestMicros = 10000000;  // to get a whole request in
  static constexpr long long kWaitMicros = 30000000;     // for HttpRespond

  // Listens where the settings say, or prints "Bad BotHttp: cannot listen on
  // ..." and returns nullptr. `connected` tells whether the component
  // connection is up; `stanzasFirst` handles the stanzas that wait, and is
  // called between requests: the library serves every connection that is
  // ready in one go, and stanzas do not wait for a whole round of them.
  static std::unique_ptr<HttpListener> open(sd_event* loop, const Settings& settings, std::function<bool()> connected,
                                            std::function<void()> stanzasFirst);
  ~HttpListener();

  // The virtual clock moved: what has come due on it is handled.
  void clockMoved();
  // A clean stop: no new connection, and every request still waiting on
  // HttpRespond, or coming on an open connection, is answered 503.
  void beginStop();
  // Answers with `status` every request still waiting on HttpRespond (for a
  // script state that goes away).
  void endWaits(int status);

  bool answer(lua_State* owner, long long id, const HttpResponse& response) override;

  struct Request;
  struct Peer;

 private:
  HttpListener(sd_event* loop, const Settings& settings, std::function<bool()> connected,
               std::function<void()> stanzasFirst);
  bool start(int listenFd, bool ipv6);
  void handle(MHD_Connection* connection, Request& request, const char* url, const char* method);
  void respond(MHD_Connection* connection, const HttpResponse& response);
  void respond(MHD_Connection* connection, int status, const std::string& body);
  void callScript(MHD_Connection* connection, Request& request, const char* url, const char* method);
  bool authorized(MHD_Connection* connection) const;
  void resume(Request& request, const HttpResponse& response);
  void expire();
  void run();
  void rearm();
  void setDeadline(Peer* peer);
  void clearDeadline(Peer* peer);

  static int onIo(sd_event_source*, int, uint32_t, void* self);
  static int onTime(sd_event_source*, uint64_t, void* self);
  static int onWake(sd_event_source*, void* self);
  friend struct HttpCallbacks;

  sd_event* loop_;
  const Settings& settings_;
  std::function<bool()> connected_;
  std::function<void()> stanzasFirst_;
  unsigned requestsInRun_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  sd_event_source* ioSource_ = nullptr;
  sd_event_source* timeSource_ = nullptr;
  sd_event_source* wakeSource_ = nullptr;  // runs the library once more after a resume
  bool stopping_ = false;
  long long nextId_ = 0;
  size_t peers_ = 0;
  // Connections whose current request is not whole yet, earliest deadline first.
  std::list<Peer*> deadlines_;
  // Requests waiting on HttpRespond, by id, and by when they time out.
  std::map<long long, Request*> waiting_;
  std::set<std::pair<long long, long long>> waitingByDue_;
};
