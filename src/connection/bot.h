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

// The component settings, fixed when the program is built.
extern const char* const kComponentNamespace;  // "jabber:component:accept"
extern const char* const kServerHost;
extern const char* const kComponentDomain;      // also the component's own JID
constexpr int kComponentPort = 5347;

class Bot : public gloox::MessageHandler,
            gloox::ConnectionListener,
            gloox::PresenceHandler,
            gloox::LogHandler {
 public:
  // Reads BotPass, connects and serves the connection until it ends.
  Bot();
  ~Bot() override;

  // The received message and presence elements, as they came off the wire.
  void handleMessage(const gloox::Tag& stanza);
  void handlePresence(const gloox::Tag& stanza);

  // Sends the element if the connection is up; takes ownership either way.
  void send(gloox::Tag* tag);
  // The same for an element already in its text form.
  void send(const std::string& xml);

  // Puts everything sent so far on the wire now, before the bot blocks.
  void flush();

  // Serves `component` instead of a connection of its own (the fuzzer's
  // connection without a socket); nullptr detaches it again.
  void attach(StanzaRouter* component) { component_ = component; }

  // gloox's own message callback, for stanzas the library routes itself.
  void handleMessage(const gloox::Message& message, gloox::MessageSession* session = nullptr) override;

 private:
  void dispatchMessageStanza(const gloox::Tag& stanza);
  void dispatchPresenceStanza(const gloox::Tag& stanza);
  void onConnect() override;
  void handlePresence(const gloox::Presence& presence) override;
  void onDisconnect(gloox::ConnectionError reason) override;
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;

  StanzaRouter* component_;
};

// The one bot object of the process.
extern Bot* theBot;
