#include "connection/bot.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include "connection/console.h"
#include "connection/dispatch.h"
#include "connection/reload.h"
#include "script/call.h"
#include "script/clock.h"
#include "script/http_requests.h"
#include "script/iq_requests.h"
#include "script/console_lines.h"
#include "script/metrics.h"
#include "script/rooms.h"
#include "script/script_interface.h"
#include "script/state.h"
#include "script/store/store.h"
#include "script/store/store_gate.h"
#include "script/timers.h"

Bot* theBot = nullptr;

namespace {

// The waits between reconnection attempts, the last one repeated for ever.
constexpr int kRetryWaits[] = {1, 2, 4, 8, 16, 30};
// How long the server has to close its side once a stream has ended.
constexpr uint64_t kGraceMicros = 2000000;
// A connection that ends sooner after its handshake counts as a failed
// attempt: a server that accepts and closes at once is not hammered.
constexpr long long kLastingMicros = 10000000;
// How long a callback that runs when a stop comes may go on.
constexpr double kCallbackGraceSeconds = 0.5;

volatile std::sig_atomic_t requestedStop = 0;
int stopFd = -1;
int reloadFd = -1;  // SIGHUP: a reload, between two events

void onSignal(int signal) {
  if (requestedStop) {  // a second signal: no more waiting
    writeOutConsoleNow();
    _exit(1);
  }
  requestedStop = signal;
  interruptCallsAfter(kCallbackGraceSeconds);
  holdHttpCalls();  // the transfers that end meanwhile wait for the stop, which drops them
  const uint64_t one = 1;
  const ssize_t written = write(stopFd, &one, sizeof one);
  (void)written;
}

void onReloadSignal(int) {
  const uint64_t one = 1;
  const ssize_t written = write(reloadFd, &one, sizeof one);
  (void)written;
}

void installStopSignals() {
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on where they were; Sleep ends early, as it
  // does on any signal.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
  action.sa_handler = onReloadSignal;
  sigaction(SIGHUP, &action, nullptr);
}

const char* signalName() {
  switch (requestedStop) {
    case SIGINT: return "SIGINT";
    default: return "SIGTERM";
  }
}

// The first of the script's timers and the kept rooms' rejoins and pings.
long long nextDue() {
  const long long timer = nextTimerDue(L);
  const long long room = nextRoomDue();
  return timer < 0 ? room : room < 0 ? timer : std::min(timer, room);
}

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

// Arms the one-shot time source `source` for `due` (microseconds on the
// monotonic clock), making it the first time.
void arm(sd_event* loop, sd_event_source*& source, uint64_t due, sd_event_time_handler_t handler, void* self) {
  if (!source) {
    sd_event_add_time(loop, &source, CLOCK_MONOTONIC, due, 1, handler, self);
    return;
  }
  sd_event_source_set_time(source, due);
  sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
}

void disarm(sd_event_source* source) {
  if (source) sd_event_source_set_enabled(source, SD_EVENT_OFF);
}

// The connect sequence: the script interface, BotDomain, onConnect.
int connectSequence(lua_State* L) {
  installScriptInterface(L);
  lua_pushstring(L, componentDomain());
  lua_setglobal(L, "BotDomain");  // the domain in use, for the script's own addresses
  printLine(LineKind::Connection, {"Connected."});
  lua_getglobal(L, "onConnect");
  if (!lua_isfunction(L, -1)) {
    printLine(LineKind::Event, {"No onConnect() function found."});
    return 0;
  }
  lua_call(L, 0, 0);
  return 0;
}

// Calls onStop when the script defines it; a lookup that raises counts as
// no onStop.
int callOnStop(lua_State* L) {
  pushGlobalQuietly(L, "onStop");
  if (lua_isfunction(L, -1)) lua_call(L, 0, 0);
  return 0;
}

}  // namespace

Bot::Bot(int clockFd) {
  theBot = this;
  switch (readSettings(L, stateData(L).settings)) {
    case SettingsRead::NoSecret:
      printLine(LineKind::Error, {"Please, in the body of the script, set BotJID, BotPass, and BotName!"});
      exitStatus_ = 1;
      return;
    case SettingsRead::Bad:
      exitStatus_ = 1;
      return;
    case SettingsRead::Ok:
      break;
  }
  applyOperatingSettings(L);
  if (!openStore(stateData(L).settings)) {  // before connecting: a bot without its state does not start
    exitStatus_ = 1;
    return;
  }
  serve(clockFd);
}

Bot::~Bot() {
  http_.reset();
  component_.reset();  // its socket's source first
  for (sd_event_source* source :
       {stopSource_, timerSource_, waitSource_, graceSource_, endedSource_, postSource_, clockSource_, reloadSource_,
        roomSource_, storeRetrySource_}) {
    sd_event_source_disable_unref(source);
  }
  sd_event_unref(loop_);
  if (stopFd >= 0) close(stopFd);
  stopFd = -1;
  if (reloadFd >= 0) close(reloadFd);
  reloadFd = -1;
  theBot = nullptr;
}

void Bot::serve(int clockFd) {
  if (sd_event_new(&loop_) < 0 || (stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
      (reloadFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    printLine(LineKind::Error, {"Out of memory: the bot stops."});
    exitStatus_ = 1;
    return;
  }
  sd_event_add_io(loop_, &stopSource_, stopFd, EPOLLIN, onStopSignal, this);
  sd_event_add_io(loop_, &reloadSource_, reloadFd, EPOLLIN, onReloadSignal, this);
  sd_event_add_time(loop_, &timerSource_, CLOCK_MONOTONIC, 0, 1, onTimers, this);
  disarm(timerSource_);
  sd_event_add_defer(loop_, &endedSource_, onEnded, this);
  disarm(endedSource_);
  sd_event_add_post(loop_, &postSource_, onPost, this);
  // What runs after every event runs before anything else that waits.
  sd_event_source_set_priority(postSource_, SD_EVENT_PRIORITY_IMPORTANT);
  sd_event_set_watchdog(loop_, true);  // WATCHDOG=1 when the service manager asks for it
  if (clockFd >= 0) sd_event_add_io(loop_, &clockSource_, clockFd, EPOLLIN, onClockInput, this);

  if (stateData(L).settings.httpPort != 0 &&
      !(http_ = HttpListener::open(loop_, stateData(L).settings, [this] { return component_->accepted(); },
                                   [this] { readWaitingStanzas(); }))) {
    exitStatus_ = 1;
    return;
  }
  makeComponent();
  setHttpLoop(loop_);  // the script's HTTP transfers are sources of this loop too
  installStopSignals();
  startAttempt();
  sd_event_loop(loop_);
  dropHttpRequests(L);
  setHttpLoop(nullptr);
  stateData(L).output = nullptr;
  gate_.reset();
  std::fflush(stdout);
}

void Bot::makeComponent() {
  gate_.reset();  // it writes to the component
  component_.reset();
  component_ = std::make_unique<ComponentConnection>(*this, stateData(L).settings, loop_);
  component_->registerConnectionListener(this);
  component_->logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, this);
  // What the script sends passes the store's gate: held while the handling
  // has uncommitted writes.
  gate_ = std::make_unique<StoreGate>(*component_, [this] { return component_->accepted(); });
  stateData(L).output = gate_.get();
}

void Bot::startAttempt() {
  up_ = false;
  // A reload changed the connection settings: this connection uses them.
  if (takeNextConnectionSettings(stateData(L).settings)) makeComponent();
  printLine(LineKind::Connection, {"Connecting..."});
  component_->open();
  std::fflush(stdout);  // the bot may wait from here on without another event
}

void Bot::end(int status) {
  exitStatus_ = status;
  std::fflush(stdout);
  sd_event_exit(loop_, status);
}

void Bot::onConnect() {
  up_ = everUp_ = true;
  upSince_ = steadyMicros();
  countConnection();
  component_->disableNagle();
  printLine(LineKind::Connection, {"Connecting..."}, "");
  {
    ScriptCall call(L, "onConnect");
    call.run(connectSequence, nullptr);
  }
  roomsConnected(L);  // the kept rooms the script did not just join
  notify("READY=1\nSTATUS=connected");
}

void Bot::onDisconnect(gloox::ConnectionError reason) {
  disarm(graceSource_);
  if (stopping_) {
    // The server closed its side after ours, as it should at a stop.
    finishStop();
    return;
  }
  std::string text = "Unknown error";
  if (reason == gloox::ConnStreamError) {
    // A stream error without text is named by its condition.
    text = component_->streamErrorText();
    if (text.empty()) text = component_->streamErrorCondition();
  } else if (reason == gloox::ConnIoError) {
    text = "An I/O error occured";
  } else if (reason == gloox::ConnTlsFailed) {
    text = "TLS: " + component_->tlsFailure();
  }
  printLine(LineKind::Error, {"Disconnected: ", text});
  // What follows is decided once the library is done with the connection.
  sd_event_source_set_enabled(endedSource_, SD_EVENT_ONESHOT);
}

void Bot::connectionEnded() {
  if (stopping_ || requestedStop) return;  // the stop is on its way
  // The requests' answers cannot come now. Not in onDisconnect: a write that
  // fails there ends the connection inside a callback.
  endPendingIqs(L);
  roomsDisconnected(L);
  if (component_->streamErrorCondition() == "not-authorized") {
    end(1);  // the secret is wrong: waiting cannot mend that
    return;
  }
  if (!stateData(L).settings.reconnect) {
    end(everUp_ ? 0 : 1);
    return;
  }
  const bool lasted = up_ && steadyMicros() - upSince_ >= kLastingMicros;
  up_ = false;
  if (lasted) {
    failedAttempts_ = 0;  // the first attempt after a connection that lasted comes at once
    startAttempt();
    return;
  }
  const int wait = kRetryWaits[std::min(failedAttempts_, std::size(kRetryWaits) - 1)];
  ++failedAttempts_;
  waitThenConnect(wait);
}

void Bot::waitThenConnect(int seconds) {
  notify("STATUS=reconnecting in " + std::to_string(seconds) + " s");
  arm(loop_, waitSource_, steadyMicros() + static_cast<uint64_t>(seconds) * 1000000, onWaitOver, this);
}

void Bot::beginStop() {
  if (stopping_) return;
  stopping_ = true;
  notify("STOPPING=1\nSTATUS=stopping");
  if (http_) http_->beginStop();  // the listener closes first
  clearInterrupt();  // onStop runs to its end
  disarm(timerSource_);
  disarm(waitSource_);
  disarm(endedSource_);
  disarm(roomSource_);
  dropHttpRequests(L);  // without their functions, before onStop
  dropPendingIqs(L);  // a stop ends them without a word
  {
    ScriptCall call(L, "onStop");
    call.run(callOnStop, nullptr);
  }
  gate_->release();  // what onStop kept and sent, before our stream ends
  if (component_->accepted()) {
    // End our stream, then give the server a moment to end its own.
    component_->endStream();
    component_->flush();
    arm(loop_, graceSource_, steadyMicros() + kGraceMicros, onGraceOver, this);
    return;
  }
  component_->closeQuietly();  // a connect or a handshake in progress is abandoned
  finishStop();
}

void Bot::finishStop() {
  printLine(LineKind::Connection, {"Disconnected: Stopped by ", signalName()});
  end(0);
}

void Bot::handleStanza(StanzaKind kind, const gloox::Tag& stanza, const std::string& text) {
  if (stopping_ || requestedStop) return;  // a stop has begun: nothing more is handled
  dispatchStanza(L, kind, stanza, text, *gate_);
}

void Bot::readWaitingStanzas() {
  if (stopping_ || requestedStop || !component_->accepted()) return;
  if (component_->inputReady()) component_->recv(0);
}

void Bot::handleMessage(const MessageFields& message, const std::string& text) {
  if (stopping_ || requestedStop) return;
  dispatchMessage(L, message, text, *gate_);
}

void Bot::handleStreamEnd() {
  if (!stopping_) arm(loop_, graceSource_, steadyMicros() + kGraceMicros, onGraceOver, this);
}

namespace {

bool startsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

// The library's errors and warnings are the console's; of its XML lines
// those of stanzas are stanza XML, the stream's own (headers, handshake,
// end, stream errors) belong to the connection, as its other lines do.
LineKind kindOfLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) {
  if (level == gloox::LogLevelError) return LineKind::Error;
  if (level == gloox::LogLevelWarning) return LineKind::Warning;
  if ((area == gloox::LogAreaXmlIncoming || area == gloox::LogAreaXmlOutgoing) &&
      (startsWith(message, "<message") || startsWith(message, "<presence") || startsWith(message, "<iq"))) {
    return LineKind::Stanza;
  }
  return LineKind::Connection;
}

}  // namespace

void Bot::handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) {
  // The same as printf("Log: %s\n"), without parsing a format for every line.
  printLine(kindOfLog(level, area, message), {"Log: ", message.c_str()});
}

// A component stream negotiates no TLS, so the library never asks this.
bool Bot::onTLSConnect(const gloox::CertInfo&) { return false; }

int Bot::onStopSignal(sd_event_source*, int fd, uint32_t, void* self) {
  uint64_t count = 0;
  const ssize_t got = read(fd, &count, sizeof count);
  (void)got;
  static_cast<Bot*>(self)->beginStop();
  return 0;
}

int Bot::onReloadSignal(sd_event_source*, int fd, uint32_t, void* self) {
  uint64_t count = 0;
  const ssize_t got = read(fd, &count, sizeof count);
  (void)got;
  static_cast<Bot*>(self)->reload();
  return 0;
}

void Bot::reload() {
  if (stopping_ || requestedStop) return;
  char reloading[64];
  std::snprintf(reloading, sizeof reloading, "RELOADING=1\nMONOTONIC_USEC=%lld", steadyMicros());
  notify(reloading);
  const bool reloaded = reloadScript();
  if (reloaded && http_) http_->endWaits(503);  // the state that kept them is gone
  if (reloaded && up_) {
    ScriptCall call(L, "onConnect");
    call.run(connectReloadedState, nullptr);
  }
  notify(up_ ? "READY=1\nSTATUS=connected" : "READY=1");
}

int Bot::onTimers(sd_event_source*, uint64_t, void*) {
  runDueTimers(L);
  return 0;
}

int Bot::onWaitOver(sd_event_source*, uint64_t, void* self) {
  static_cast<Bot*>(self)->startAttempt();
  return 0;
}

int Bot::onGraceOver(sd_event_source*, uint64_t, void* self) {
  auto* bot = static_cast<Bot*>(self);
  if (bot->stopping_) {
    bot->component_->closeQuietly();  // what the server did not take is dropped
    bot->finishStop();
  } else {
    bot->component_->close(gloox::ConnStreamClosed);
  }
  return 0;
}

int Bot::onRoomsDue(sd_event_source*, uint64_t, void*) {
  runDueRooms(L);
  return 0;
}

int Bot::onEnded(sd_event_source*, void* self) {
  static_cast<Bot*>(self)->connectionEnded();
  return 0;
}

int Bot::onPost(sd_event_source*, void* self) {
  static_cast<Bot*>(self)->afterEvents();
  return 0;
}

void Bot::afterEvents() {
  if (!stopping_) runRoomsLeft(L);
  gate_->release();  // one commit for everything the events wrote, then what they sent
  armStoreRetry();
  if (!stopping_ && !clockIsVirtual()) {
    const long long due = nextTimerDue(L);
    if (due < 0) disarm(timerSource_);
    else arm(loop_, timerSource_, static_cast<uint64_t>(due), onTimers, this);
    const long long roomsDue = nextRoomDue();
    if (roomsDue < 0) disarm(roomSource_);
    else arm(loop_, roomSource_, static_cast<uint64_t>(roomsDue), onRoomsDue, this);
  }
  // Everything printed goes out before the bot waits for more input; within
  // a burst of input the lines are written together.
  if (!component_->moreInputWaiting()) std::fflush(stdout);
}

// A store whose server went away is tried again when its wait is over.
void Bot::armStoreRetry() {
  const long long due = theStore() && !stopping_ ? theStore()->reconnectDue() : -1;
  if (due < 0) disarm(storeRetrySource_);
  else arm(loop_, storeRetrySource_, static_cast<uint64_t>(due), onStoreRetry, this);
}

int Bot::onStoreRetry(sd_event_source*, uint64_t, void*) {
  if (Store* store = theStore()) store->reconnect();
  return 0;
}

int Bot::onClockInput(sd_event_source* source, int fd, uint32_t, void* self) {
  auto* bot = static_cast<Bot*>(self);
  char buffer[512];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) sd_event_source_set_enabled(source, SD_EVENT_OFF);
    return 0;
  }
  bot->clockInput_.append(buffer, static_cast<size_t>(got));
  bot->advanceClock(fd);
  return 0;
}

void Bot::advanceClock(int fd) {
  size_t end;
  while ((end = clockInput_.find('\n')) != std::string::npos) {
    const std::string line = clockInput_.substr(0, end);
    clockInput_.erase(0, end + 1);
    char answer[64];
    char* rest = nullptr;
    const double seconds = line.compare(0, 8, "advance ") == 0 ? std::strtod(line.c_str() + 8, &rest) : -1;
    if (!rest || *rest != '\0' || !(seconds >= 0) || seconds > 1e12 || stopping_) {
      std::snprintf(answer, sizeof answer, "error cannot read: %.30s\n", line.c_str());
    } else {
      // Each timer runs at its own time, in order, those made meanwhile too.
      const long long target = clockMicros() + static_cast<long long>(seconds * 1e6);
      for (long long due; (due = nextDue()) >= 0 && due <= target;) {
        advanceClockTo(due);
        runDueTimers(L);
        runDueRooms(L);
        runRoomsLeft(L);
      }
      advanceClockTo(target);
      if (http_) http_->clockMoved();
      gate_->release();
      std::fflush(stdout);
      std::snprintf(answer, sizeof answer, "at %.6f\n", virtualSecondsElapsed());
    }
    const ssize_t written = write(fd, answer, std::char_traits<char>::length(answer));
    (void)written;
  }
}
