/*
 * Sits between a gloox stream and its transport, passing data and events both ways under its own
 * connection state. Input reaches the handler through handleReceivedData(), and whatever it sends
 * meanwhile gathers in one buffer that is flushed on return. Losing the connection discards that
 * buffer.
 */
#include "connection/batching_connection.h"

BatchingConnection::BatchingConnection(gloox::ConnectionDataHandler* handler, gloox::ConnectionBase* transport)
    : gloox::ConnectionBase(handler), transport_(transport) {
  m_server = transport->server();
  m_port = transport->port();
  transport_->registerConnectionDataHandler(this);
}

BatchingConnection::~BatchingConnection() { delete transport_; }

gloox::ConnectionBase* BatchingConnection::newInstance() const {
  // The constructor registers the new wrapper with the new transport, so the copy's events do not
  // come here.
  return new BatchingConnection(m_handler, transport_->newInstance());
}

gloox::ConnectionError BatchingConnection::connect() {
  if (m_state != gloox::StateDisconnected) return gloox::ConnNoError;
  // Set before the call, so that a handleConnect() made from inside it is not overwritten.
  m_state = gloox::StateConnecting;
  return transport_->connect();
}

bool BatchingConnection::send(const std::string& data) {
  if (data.empty() || m_state != gloox::StateConnected) return false;
  if (!holding_) return transport_->send(data);
  // True here means queued, not written: sends of 100 and 50 bytes leave as one write of 150.
  held_ += data;
  return true;
}

void BatchingConnection::writeHeld() {
  if (held_.empty()) return;
  std::string out;
  out.swap(held_);  // a failing write ends the connection from inside send()
  transport_->send(out);
}

void BatchingConnection::disconnect() {
  holding_ = false;
  if (m_state == gloox::StateConnected) writeHeld();
  held_.clear();
  transport_->disconnect();
  m_state = gloox::StateDisconnected;
}

void BatchingConnection::handleReceivedData(const gloox::ConnectionBase*, const std::string& data) {
  if (!m_handler) return;
  holding_ = true;
  m_handler->handleReceivedData(this, data);
  holding_ = false;
  // The handler may have disconnected meanwhile; the state check then prevents a late write.
  if (m_state == gloox::StateConnected) writeHeld();
}

void BatchingConnection::handleConnect(const gloox::ConnectionBase*) {
  m_state = gloox::StateConnected;
  if (m_handler) m_handler->handleConnect(this);
}

void BatchingConnection::handleDisconnect(const gloox::ConnectionBase*, gloox::ConnectionError reason) {
  holding_ = false;
  held_.clear();
  m_state = gloox::StateDisconnected;
  if (m_handler) m_handler->handleDisconnect(this, reason);
}
