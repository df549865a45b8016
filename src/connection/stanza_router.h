// The component connection. It lets the bot see each received element as it
// came off the wire, right after the library has logged it and before the
// library would turn it into one of its stanza objects, which lose what the
// script is told (xml:lang, empty bodies, type texts, the exact addresses).
#pragma once

#include <string>

#include <gloox/component.h>
#include <gloox/connectionbase.h>

#include "xml/stream_reader.h"

class Bot;
struct Settings;

class StanzaRouter : public gloox::Component, StreamHandler {
 public:
  StanzaRouter(Bot& bot, const Settings& settings);

  // The text of the last stream error the server sent, "" if none.
  const std::string& streamErrorText() const { return streamErrorText_; }
  // Its condition ("not-authorized", "conflict", ...), "" if none on this
  // connection.
  const std::string& streamErrorCondition() const { return streamErrorCondition_; }

  // The socket of the connection, -1 when there is none.
  int socket() const;

  // True when the last read took less than the largest read so far: the
  // library's buffer was not filled, so the socket held no more just then.
  bool lastReadWasShort() const { return lastRead_ < largestRead_; }

  // Closes the socket without a word on the wire or on the console.
  void closeQuietly();

  // Sends small stanzas at once instead of holding them back for more data.
  void disableNagle();

  // While corked, what is written is held by the kernel and goes out in as
  // few segments as possible when uncorked. Every stanza is still written to
  // the socket, and every failure seen, at the moment it is sent.
  void setCorked(bool corked);

  // The text form of the stanza being handled, when the reader wrote it.
  const std::string* currentText() const { return currentText_; }

  // True while the socket is connected: what is sent now is written.
  bool canSend() const {
    const gloox::ConnectionBase* connection = connectionImpl();
    return connection && connection->state() == gloox::StateConnected;
  }

  // Writes an element already in its text form and logs it, as the library
  // does for the elements it serialises itself.
  void sendXml(const std::string& xml) { gloox::ClientBase::send(xml); }

  void handleTag(gloox::Tag* tag) override;
  void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
  void handleConnect(const gloox::ConnectionBase* connection) override;

 protected:
  bool handleNormalNode(gloox::Tag* tag) override;

 private:
  static constexpr size_t kBurstBytes = 1024;
  void setTcpOption(int option, int value);
  void handleInput(const std::string& data);
  bool handleElement(gloox::Tag* element, const std::string& xml) override;

  Bot& bot_;
  std::string streamErrorText_;
  std::string streamErrorCondition_;
  const std::string* currentText_ = nullptr;
  size_t lastRead_ = 0;
  size_t largestRead_ = 0;
  StreamReader reader_;
};
