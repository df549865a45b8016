// The component connection: the stream to the server, and the one way out to
// the socket. Every element the server sends is read by the stream reader;
// stanzas go to the handler as they came off the wire, right after they are
// logged (the common messages as their fields, without building an element);
// the handshake, stream errors and the rest stay the library's.
// Everything the bot sends leaves through sendStanza(), and only once the
// server has accepted the handshake.
#pragma once

#include <string>

#include <systemd/sd-event.h>

#include <gloox/component.h>
#include <gloox/connectionbase.h>

#include "script/output.h"
#include "xml/stanza_fields.h"
#include "xml/stream_reader.h"

struct Settings;
class SocketConnection;
class TlsConnection;

// Takes what arrives on the component connection.
class StanzaHandler {
 public:
  // One received stanza and its text form as it came off the wire.
  virtual void handleStanza(StanzaKind kind, const gloox::Tag& stanza, const std::string& text) = 0;
  // The same for a message read straight into its fields.
  virtual void handleMessage(const MessageFields& message, const std::string& text) = 0;
  // The server ended its stream; ours has been ended in answer.
  virtual void handleStreamEnd() = 0;

 protected:
  ~StanzaHandler() = default;
};

class ComponentConnection : public gloox::Component, StreamHandler, public Output {
 public:
  ComponentConnection(StanzaHandler& handler, const Settings& settings, sd_event* loop);
  ~ComponentConnection() override;

  // Starts a connection, logged as the library logs it. A failure is
  // reported through onDisconnect, at once or from the loop.
  void open();

  // True from the server's acceptance of the handshake to the end of the
  // connection: what is sent now is written.
  bool accepted() const { return accepted_ && socketConnected(); }
  bool socketConnected() const { return connectionImpl() && connectionImpl()->state() == gloox::StateConnected; }

  bool sendStanza(const std::string& xml) override;
  void flush() override;

  // Ends our side of the stream, once.
  void endStream();

  // Ends the connection now, reported to the listeners with `reason`.
  void close(gloox::ConnectionError reason);
  // Closes the socket without a word on the wire or on the console.
  void closeQuietly();

  // True when more input is known to be waiting on the socket right now.
  bool moreInputWaiting() const;
  // True when the socket can be read right now, whatever the last read was.
  bool inputReady() const;

  // The text of the last stream error the server sent, "" if none, and its
  // condition ("not-authorized", "conflict", ...), "" if none on this
  // connection.
  const std::string& streamErrorText() const { return streamErrorText_; }
  const std::string& streamErrorCondition() const { return streamErrorCondition_; }

  // Why the last connection failed in TLS (BotTLS), "" if it did not.
  std::string tlsFailure() const;

  // Sends small stanzas at once instead of holding them back for more data.
  void disableNagle();

  void handleTag(gloox::Tag* tag) override;
  void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
  void handleConnect(const gloox::ConnectionBase* connection) override;
  void handleDisconnect(const gloox::ConnectionBase* connection, gloox::ConnectionError reason) override;
  void disconnect(gloox::ConnectionError reason) override;
  using gloox::Component::disconnect;

 protected:
  bool handleNormalNode(gloox::Tag* tag) override;

 private:
  static constexpr size_t kBurstBytes = 1024;
  bool setTcpOption(int option, int value);
  int socket() const;
  bool handleElement(gloox::Tag* element, const std::string& xml) override;
  bool handleMessage(const MessageFields& message, const std::string& xml) override;

  StanzaHandler& handler_;
  SocketConnection* socket_;  // owned by the library once set, or by tls_
  TlsConnection* tls_ = nullptr;         // with BotTLS: over socket_, owned by the library
  gloox::ConnectionBase* transport_;     // what the stream runs on: tls_ or socket_
  bool plainAddress_;
  bool accepted_ = false;
  bool streamEnded_ = false;  // ours
  bool burstPiece_ = false;   // the piece being handled is a large one
  bool corked_ = false;       // segments are gathered until the piece's end
  std::string streamErrorText_;
  std::string streamErrorCondition_;
  StreamReader reader_;
};
