// The transport of a Unix socket, with the answers to one piece of input
// written together. A Unix socket has no TCP_CORK: without this, each stanza
// the bot sends during a burst would be a message of its own for the server
// to wake up for. What the handler sends while it handles input is held and
// written in one go once it returns (or before the connection is closed);
// everything else is written at once.
#pragma once

#include <string>

#include <gloox/connectionbase.h>
#include <gloox/connectiondatahandler.h>

class BatchingConnection : public gloox::ConnectionBase, gloox::ConnectionDataHandler {
 public:
  // Takes `transport` as its own.
  BatchingConnection(gloox::ConnectionDataHandler* handler, gloox::ConnectionBase* transport);
  ~BatchingConnection() override;

  gloox::ConnectionError connect() override;
  gloox::ConnectionError recv(int timeout) override { return transport_->recv(timeout); }
  bool send(const std::string& data) override;
  gloox::ConnectionError receive() override { return gloox::ConnNotConnected; }
  // Writes what is held, then closes the transport; the handler is not told.
  void disconnect() override;
  void getStatistics(long int& totalIn, long int& totalOut) override {
    transport_->getStatistics(totalIn, totalOut);
  }
  gloox::ConnectionBase* newInstance() const override;

  void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
  void handleConnect(const gloox::ConnectionBase* connection) override;
  void handleDisconnect(const gloox::ConnectionBase* connection, gloox::ConnectionError reason) override;

 private:
  void writeHeld();

  gloox::ConnectionBase* transport_;
  bool holding_ = false;
  std::string held_;
};
