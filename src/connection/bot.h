// The bot object: owns the component connection, reports its start and end,
// prints the library's log lines, and hands incoming messages and presences to
// the script.
#pragma once

#include <string>

#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>
#include <gloox/messagehandler.h>
#include <gloox/presencehandler.h>

namespace gloox {
class Tag;
}

class StanzaRouter;

extern const char* const kComponentNamespace;  // "jabber:component:accept"

class Bot : public gloox::MessageHandler,
            gloox::ConnectionListener,
            gloox::PresenceHandler,
            gloox::LogHandler {
 public:
  // Reads the settings, connects and serves the connection until it ends
  // for good: the bot stopped, or reconnection is not asked for, or cannot
  // help.
  Bot();
  ~Bot() override;

  // The process's exit status once the constructor has returned: 1 when no
  // connection ever came up or the server refused the secret, else 0.
  int exitStatus() const { return exitStatus_; }

  // Asked for by SIGTERM or SIGINT (the signal's number), 0 otherwise.
  static int stopSignal();

  // True once a stop is asked for: what is received is no longer handled.
  bool stopping() const { return stopping_ || stopSignal() != 0; }

  // The received message and presence elements, as they came off the wire.
  void handleMessage(const gloox::Tag& stanza);
  // A presence for onPresence, or a subscription request or answer for
  // onSubscription.
  void handlePresence(const gloox::Tag& stanza, const char* callback = "onPresence");
  // An IQ: the program's own answers, onIq, or the default answer.
  void handleIq(const gloox::Tag& iq);

  // Sends the element if the connection is up; takes ownership either way.
  void send(gloox::Tag* tag);
  // The same for an element already in its text form.
  void send(const std::string& xml);

  // Puts everything sent so far on the wire now, before the bot blocks.
  void flush();

  // True while what is sent is written: the socket is connected.
  bool canSend() const;

  // Serves `component` instead of a connection of its own (the fuzzer's
  // connection without a socket); nullptr detaches it again.
  void attach(StanzaRouter* component) { component_ = component; }

  // gloox's own message callback, for stanzas the library routes itself.
  void handleMessage(const gloox::Message& message, gloox::MessageSession* session = nullptr) override;

 private:
  void serve();
  void runConnection();
  bool waitBeforeAttempt(int seconds);
  void stop();
  void flushConsoleIfIdle();
  void dispatchMessageStanza(const gloox::Tag& stanza);
  void dispatchPresenceStanza(const gloox::Tag& stanza, const char* callback);
  void dispatchIqStanza(const gloox::Tag& iq);
  void onConnect() override;
  void handlePresence(const gloox::Presence& presence) override;
  void onDisconnect(gloox::ConnectionError reason) override;
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;

  StanzaRouter* component_;
  int exitStatus_ = 0;
  bool up_ = false;          // the current connection's handshake was accepted
  bool everUp_ = false;      // some connection's handshake was accepted
  bool stopping_ = false;    // a stop has begun: nothing more reaches the script
};

// The one bot object of the process, and its component connection.
extern Bot* theBot;
extern StanzaRouter* theComponent;
