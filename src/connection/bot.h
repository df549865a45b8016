// The bot object: the bot's life from its settings to its end. It runs the
// one event loop of the process, in which the component connection, the
// script's timers, the stop signals, the watchdog and the waits between
// connections are sources; it reconnects, reloads bot.lua on SIGHUP, stops
// cleanly, reports the start and end of each connection and prints the
// library's log lines.
#pragma once

#include <memory>
#include <string>

#include <systemd/sd-event.h>

#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>

#include "connection/component.h"
#include "connection/http_listener.h"

class StoreGate;

class Bot : gloox::ConnectionListener, gloox::LogHandler, public StanzaHandler {
 public:
  // Reads the settings, connects and serves the connection until it ends
  // for good: the bot stopped, or reconnection is not asked for, or cannot
  // help. `clockFd` is the test kit's socket that moves the virtual clock,
  // or -1.
  explicit Bot(int clockFd = -1);
  ~Bot() override;

  // The process's exit status once the constructor has returned: 1 when no
  // connection ever came up or the server refused the secret, else 0.
  int exitStatus() const { return exitStatus_; }

 private:
  void serve(int clockFd);
  void makeComponent();
  void reload();
  void startAttempt();
  void connectionEnded();
  void waitThenConnect(int seconds);
  void beginStop();
  void finishStop();
  void end(int status);
  void afterEvents();
  void advanceClock(int fd);
  void readWaitingStanzas();  // between HTTP requests
  void armStoreRetry();

  void handleStanza(StanzaKind kind, const gloox::Tag& stanza, const std::string& text) override;
  void handleMessage(const MessageFields& message, const std::string& text) override;
  void handleStreamEnd() override;
  void onConnect() override;
  void onDisconnect(gloox::ConnectionError reason) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;

  static int onStopSignal(sd_event_source*, int, uint32_t, void* self);
  static int onReloadSignal(sd_event_source*, int, uint32_t, void* self);
  static int onTimers(sd_event_source*, uint64_t, void* self);
  static int onWaitOver(sd_event_source*, uint64_t, void* self);
  static int onGraceOver(sd_event_source*, uint64_t, void* self);
  static int onEnded(sd_event_source*, void* self);
  static int onPost(sd_event_source*, void* self);
  static int onRoomsDue(sd_event_source*, uint64_t, void* self);
  static int onClockInput(sd_event_source*, int fd, uint32_t, void* self);
  static int onStoreRetry(sd_event_source*, uint64_t, void* self);

  sd_event* loop_ = nullptr;
  std::unique_ptr<ComponentConnection> component_;
  std::unique_ptr<HttpListener> http_;  // BotHttp
  std::unique_ptr<StoreGate> gate_;
  sd_event_source* stopSource_ = nullptr;
  sd_event_source* timerSource_ = nullptr;
  sd_event_source* waitSource_ = nullptr;
  sd_event_source* graceSource_ = nullptr;
  sd_event_source* endedSource_ = nullptr;
  sd_event_source* postSource_ = nullptr;
  sd_event_source* clockSource_ = nullptr;
  sd_event_source* reloadSource_ = nullptr;
  sd_event_source* roomSource_ = nullptr;  // the kept rooms' next rejoin or self-ping
  sd_event_source* storeRetrySource_ = nullptr;
  std::string clockInput_;
  int exitStatus_ = 0;
  size_t failedAttempts_ = 0;  // since the last connection that lasted
  long long upSince_ = 0;      // when the current connection's handshake was accepted
  bool up_ = false;            // the current connection's handshake was accepted
  bool everUp_ = false;        // some connection's handshake was accepted
  bool stopping_ = false;      // a stop has begun: nothing more reaches the script
};

// The one bot object of the process.
extern Bot* theBot;
