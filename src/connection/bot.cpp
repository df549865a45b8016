#include "connection/bot.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <gloox/connectiontcpclient.h>
#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/tag.h>

#include "connection/dispatch.h"
#include "connection/settings.h"
#include "connection/stanza_router.h"
#include "host/startup.h"
#include "script/script_interface.h"
#include "script/script_text.h"
#include "script/timers.h"

const char* const kComponentNamespace = "jabber:component:accept";

Bot* theBot = nullptr;

// The component connection lives until the process ends; held here too, so
// that it stays reachable after the bot object's frame is gone.
StanzaRouter* theComponent = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// How long the main loop waits for input at most, so that a stop asked for
// just before it waits is seen soon.
constexpr int kPollMicroseconds = 200000;
// The waits between reconnection attempts, the last one repeated for ever.
constexpr int kRetryWaits[] = {1, 2, 4, 8, 16, 30};
constexpr auto kStopGrace = std::chrono::seconds(2);

volatile std::sig_atomic_t requestedStop = 0;

void onStopSignal(int signal) {
  if (requestedStop) _exit(1);  // a second signal: no more waiting
  requestedStop = signal;
}

void installStopSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted writes and reads go on where they were; the wait for input
  // and Sleep end early, as they do on any signal.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Calls onStop when the script defines it; a lookup that raises counts as
// no onStop.
int callOnStop(lua_State* L) {
  pushGlobalQuietly(L, "onStop");
  if (lua_isfunction(L, -1)) lua_call(L, 0, 0);
  return 0;
}

const char* stopSignalName() { return requestedStop == SIGINT ? "SIGINT" : "SIGTERM"; }

// The connect sequence, run in protected mode so that no script error (a
// metamethod on the globals table, memory running out) can end the process.
int connectSequence(lua_State* L) {
  installScriptInterface(L);
  lua_pushstring(L, componentDomain());
  lua_setglobal(L, "BotDomain");  // the domain in use, for the script's own addresses
  std::puts("Connected.");
  lua_getglobal(L, "onConnect");
  if (!lua_isfunction(L, -1)) {
    std::puts("No onConnect() function found.");
    return 0;
  }
  lua_call(L, 0, 0);
  return 0;
}

// A TCP connection of the program's own, for what the library's cannot
// reach: an IPv6 address written plainly.
class AddressConnection : public gloox::ConnectionTCPClient {
 public:
  AddressConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log, const std::string& server,
                    int port)
      : gloox::ConnectionTCPClient(handler, log, server, port) {
    setServer(server, port);
  }

  gloox::ConnectionError connect() override {
    if (m_socket >= 0 && m_state > gloox::StateDisconnected) return gloox::ConnNoError;
    m_logInstance.dbg(gloox::LogAreaClassConnectionTCPClient,
                      "connecting to " + m_server + " port " + std::to_string(m_port));
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(m_server.c_str(), std::to_string(m_port).c_str(), &hints, &found) != 0) {
      if (m_handler) m_handler->handleDisconnect(this, gloox::ConnDnsError);
      return gloox::ConnDnsError;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(found);
    if (fd < 0) {
      if (m_handler) m_handler->handleDisconnect(this, gloox::ConnConnectionRefused);
      return gloox::ConnConnectionRefused;
    }
    setSocket(fd);
    if (m_handler) m_handler->handleConnect(this);
    return gloox::ConnNoError;
  }

  gloox::ConnectionBase* newInstance() const override {
    return new AddressConnection(m_handler, m_logInstance, m_server, m_port);
  }
};

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

int Bot::stopSignal() { return requestedStop; }

Bot::Bot() : component_(nullptr) {
  theBot = this;

  switch (readSettings(L, theSettings)) {
    case SettingsRead::NoSecret:
      std::puts("Please, in the body of the script, set BotJID, BotPass, and BotName!");
      exitStatus_ = 1;
      return;
    case SettingsRead::Bad:
      exitStatus_ = 1;
      return;
    case SettingsRead::Ok:
      break;
  }

  component_ = theComponent = new StanzaRouter(*this, theSettings);
  // A component stream is plain TCP: without this the library would still
  // set up TLS and load the system's whole certificate store (megabytes).
  component_->setTls(gloox::TLSDisabled);
  component_->setCompression(false);
  if (theSettings.server.find(':') != std::string::npos) {
    component_->setConnectionImpl(
        new AddressConnection(component_, component_->logInstance(), theSettings.server, theSettings.port));
  }
  component_->registerConnectionListener(this);
  component_->registerMessageHandler(this);
  component_->registerPresenceHandler(this);
  component_->logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, this);

  installStopSignals();
  serve();
}

// The connection and the script state live until the process ends.
Bot::~Bot() {}

void Bot::serve() {
  size_t failedAttempts = 0;  // since the last connection that was up
  for (;;) {
    std::puts("Connecting...");
    runConnection();
    if (stopSignal()) return;  // a clean stop: reported and status 0
    if (component_->streamErrorCondition() == "not-authorized") {
      exitStatus_ = 1;  // the secret is wrong: waiting cannot mend that
      return;
    }
    if (!everUp_) exitStatus_ = 1;
    if (!theSettings.reconnect || !everUp_) return;
    if (up_) {
      failedAttempts = 0;  // the first attempt after a connection that was up comes at once
    } else {
      const int wait = kRetryWaits[std::min(failedAttempts, std::size(kRetryWaits) - 1)];
      ++failedAttempts;
      if (!waitBeforeAttempt(wait)) return;
    }
    exitStatus_ = 0;
  }
}

bool Bot::waitBeforeAttempt(int seconds) {
  notify("STATUS=reconnecting in " + std::to_string(seconds) + " s");
  std::fflush(stdout);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!stopSignal()) {
    runDueTimers(L);  // the script's work goes on while there is no connection
    std::fflush(stdout);
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    const long long timer = microsecondsUntilNextTimer();
    if (timer >= 0) left = std::min<Clock::duration>(left, std::chrono::microseconds(timer));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&pause, nullptr);  // a signal ends it early
  }
  std::printf("Disconnected: Stopped by %s\n", stopSignalName());
  return false;
}

void Bot::runConnection() {
  up_ = false;
  stopping_ = false;
  uint64_t watchdogMicros = 0;
  if (sd_watchdog_enabled(0, &watchdogMicros) <= 0) watchdogMicros = 0;
  auto lastPing = Clock::now();
  if (!component_->connect(false)) return;  // the failure has been reported
  while (component_->state() != gloox::StateDisconnected) {
    if (stopSignal()) {
      stop();
      return;
    }
    if (watchdogMicros && Clock::now() - lastPing >= std::chrono::microseconds(watchdogMicros / 2)) {
      notify("WATCHDOG=1");
      lastPing = Clock::now();
    }
    runDueTimers(L);
    if (component_->state() == gloox::StateDisconnected || stopSignal()) continue;
    flushConsoleIfIdle();
    long long wait = kPollMicroseconds;
    if (watchdogMicros) wait = std::min<long long>(wait, static_cast<long long>(watchdogMicros / 4));
    const long long timer = microsecondsUntilNextTimer();
    if (timer >= 0) wait = std::min(wait, timer);
    component_->recv(static_cast<int>(wait));
  }
}

void Bot::flushConsoleIfIdle() {
  // Everything printed goes out before the bot waits for more input; within
  // a burst of input the lines are written together. Only after a read that
  // filled the library's buffer is the socket asked whether more is waiting.
  if (component_->lastReadWasShort()) {
    std::fflush(stdout);
    return;
  }
  pollfd input = {component_->socket(), POLLIN, 0};
  if (input.fd < 0 || poll(&input, 1, 0) == 0) std::fflush(stdout);
}

void Bot::stop() {
  stopping_ = true;
  notify("STOPPING=1\nSTATUS=stopping");
  if (up_) {
    const int base = lua_gettop(L);
    if (lua_cpcall(L, callOnStop, nullptr) != 0) printCallbackError(L, "onStop");
    lua_settop(L, base);
  }
  if (component_->canSend()) {
    // End our stream, then give the server a moment to end its own.
    component_->sendXml("</stream:stream>");
    flush();
    const auto until = Clock::now() + kStopGrace;
    while (component_->state() != gloox::StateDisconnected && Clock::now() < until) {
      std::fflush(stdout);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      component_->recv(static_cast<int>(std::max<long long>(left, 1)));
    }
  }
  // Otherwise the end has been reported as the server closed its side.
  if (component_->state() != gloox::StateDisconnected) {
    component_->closeQuietly();
    std::printf("Disconnected: Stopped by %s\n", stopSignalName());
  }
  std::fflush(stdout);
}

void Bot::send(gloox::Tag* tag) {
  // Owned here until written, so that a failed allocation while serialising
  // it frees it too.
  std::unique_ptr<gloox::Tag> owned(tag);
  if (component_ && component_->canSend()) component_->sendXml(owned->xml());
}

void Bot::send(const std::string& xml) {
  if (component_) component_->sendXml(xml);
}

bool Bot::canSend() const { return component_ && component_->canSend(); }

void Bot::flush() {
  if (component_) component_->setCorked(false);
  std::fflush(stdout);
}

void Bot::onConnect() {
  up_ = everUp_ = true;
  component_->disableNagle();
  std::fputs("Connecting...", stdout);
  const int base = lua_gettop(L);
  if (lua_cpcall(L, connectSequence, nullptr) != 0) printCallbackError(L, "onConnect");
  lua_settop(L, base);
  notify("READY=1\nSTATUS=connected");
}

void Bot::onDisconnect(gloox::ConnectionError reason) {
  if (stopping_) {
    // The server closed its side after ours, as it should at a stop.
    std::printf("Disconnected: Stopped by %s\n", stopSignalName());
    return;
  }
  const char* text = "Unknown error";
  if (reason == gloox::ConnStreamError) text = component_->streamErrorText().c_str();
  else if (reason == gloox::ConnIoError) text = "An I/O error occured";
  std::printf("Disconnected: %s\n", text);
}

void Bot::handleLog(gloox::LogLevel, gloox::LogArea, const std::string& message) {
  // The same as printf("Log: %s\n"), without parsing a format for every line.
  std::fputs("Log: ", stdout);
  std::fputs(message.c_str(), stdout);
  std::putchar('\n');
}

// A component stream negotiates no TLS, so the library never asks this.
bool Bot::onTLSConnect(const gloox::CertInfo&) { return false; }

// The component hands every received message and presence element straight to
// the element handlers, so the library routes none of its own stanza objects
// here; should it ever, they take the same path.
void Bot::handleMessage(const gloox::Message& message, gloox::MessageSession*) {
  if (gloox::Tag* tag = message.tag()) {
    handleMessage(*tag);
    delete tag;
  }
}

void Bot::handlePresence(const gloox::Presence& presence) {
  if (gloox::Tag* tag = presence.tag()) {
    handlePresence(*tag);
    delete tag;
  }
}
