#include "connection/tls_connection.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>

namespace {

// The most one record holds.
constexpr size_t kRecordSize = 16 * 1024;

// TLS 1.2 and 1.3 only, on top of the system's policy for the rest.
constexpr char kVersions[] = "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

bool isAddress(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

TlsConnection::TlsConnection(gloox::ConnectionDataHandler* handler, gloox::ConnectionBase* transport,
                             const std::string& caFile, const std::string& name)
    : gloox::ConnectionBase(handler), transport_(transport), caFile_(caFile), name_(name) {
  m_server = transport->server();
  m_port = transport->port();
  transport_->registerConnectionDataHandler(this);
}

TlsConnection::~TlsConnection() {
  if (session_) gnutls_deinit(session_);
  delete transport_;
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

gloox::ConnectionBase* TlsConnection::newInstance() const {
  return new TlsConnection(m_handler, transport_->newInstance(), caFile_, name_);
}

void TlsConnection::getStatistics(long int& totalIn, long int& totalOut) {
  totalIn = totalIn_;
  totalOut = totalOut_;
}

gloox::ConnectionError TlsConnection::connect() {
  if (m_state != gloox::StateDisconnected) return gloox::ConnNoError;
  m_state = gloox::StateConnecting;
  failure_.clear();
  return transport_->connect();
}

gloox::ConnectionError TlsConnection::recv(int timeout) {
  if (m_state == gloox::StateDisconnected) return gloox::ConnNotConnected;
  return transport_->recv(timeout);
}

void TlsConnection::handleConnect(const gloox::ConnectionBase*) {
  if (!startSession()) {
    fail(gloox::ConnTlsFailed, "cannot start a session");
    return;
  }
  continueHandshake();
}

bool TlsConnection::startSession() {
  if (!credentials_) {
    // Loaded once, for every connection after: the system's store is large.
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0) {
      credentials_ = nullptr;
      return false;
    }
    // A store that holds nothing makes every chain fail as of an unknown
    // issuer, which is what the failure line then says.
    if (caFile_.empty()) gnutls_certificate_set_x509_system_trust(credentials_);
    else gnutls_certificate_set_x509_trust_file(credentials_, caFile_.c_str(), GNUTLS_X509_FMT_PEM);
  }
  input_.clear();
  inputRead_ = 0;
  transportDown_ = false;
  if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
    session_ = nullptr;
    return false;
  }
  if (gnutls_set_default_priority_append(session_, kVersions, nullptr, 0) < 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
    return false;
  }
  // Server name indication carries host names only.
  if (!isAddress(name_)) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name_.data(), name_.size());
  // The handshake itself fails unless the chain and the name check out.
  gnutls_session_set_verify_cert(session_, name_.c_str(), 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, push);
  gnutls_transport_set_pull_function(session_, pull);
  handshaking_ = true;
  return true;
}

void TlsConnection::continueHandshake() {
  for (;;) {
    busy_ = true;
    starved_ = false;
    const int result = gnutls_handshake(session_);
    busy_ = false;
    if (transportWentDown()) return;
    if (result == 0) break;
    if ((result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) && starved_) return;  // the server's turn
    if (gnutls_error_is_fatal(result)) {
      fail(gloox::ConnTlsFailed,
           result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR ? verificationFailure() : errorText(result));
      return;
    }
  }
  handshaking_ = false;
  m_state = gloox::StateConnected;
  if (m_handler) m_handler->handleConnect(this);
  // What the server wrote right behind its last handshake message, which
  // the session may already hold.
  if (m_state == gloox::StateConnected) readRecords();
}

std::string TlsConnection::errorText(int error) const {
  std::string text = gnutls_strerror(error);
  // Which alert the server sent says why it refused.
  if (error == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    text += std::string(" (") + gnutls_alert_get_name(gnutls_alert_get(session_)) + ")";
  }
  return text;
}

std::string TlsConnection::verificationFailure() {
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  gnutls_datum_t printed = {nullptr, 0};
  std::string text = "the certificate is not trusted";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) == 0) {
    text.assign(reinterpret_cast<const char*>(printed.data), printed.size);
    gnutls_free(printed.data);
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) text += " (expected " + name_ + ")";
  return text;
}

void TlsConnection::handleReceivedData(const gloox::ConnectionBase*, const std::string& data) {
  if (!session_) return;
  input_.erase(0, inputRead_);
  inputRead_ = 0;
  input_.append(data);
  if (handshaking_) continueHandshake();
  else readRecords();
}

void TlsConnection::readRecords() {
  // All the records that arrived go to the handler as one piece of text, as
  // the transport's one read would.
  plain_.clear();
  gloox::ConnectionError end = gloox::ConnNoError;
  for (;;) {
    const size_t had = plain_.size();
    plain_.resize(had + kRecordSize);
    busy_ = true;
    starved_ = false;
    const ssize_t got = gnutls_record_recv(session_, &plain_[had], kRecordSize);
    busy_ = false;
    plain_.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    if (transportWentDown()) return;
    if (got > 0) continue;
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
      // A message of the session's own (a session ticket) also ends a call
      // this way, with more input perhaps behind it: only once the session
      // has asked for more than there is, is everything read.
      if (starved_) break;
      continue;
    }
    if (got == 0) {
      end = gloox::ConnStreamClosed;  // the server's close_notify
      break;
    }
    if (gnutls_error_is_fatal(static_cast<int>(got))) {
      failure_ = errorText(static_cast<int>(got));
      end = gloox::ConnTlsFailed;
      break;
    }
  }
  totalIn_ += static_cast<long int>(plain_.size());
  if (!plain_.empty() && m_handler) {
    // What the handler sends in answer leaves in as few records as it
    // fills, once the whole piece has been handled.
    gnutls_record_cork(session_);
    corked_ = true;
    m_handler->handleReceivedData(this, plain_);
    if (!uncork()) return;
  }
  if (end != gloox::ConnNoError && m_state == gloox::StateConnected) fail(end);
}

bool TlsConnection::uncork() {
  if (!corked_ || !session_) return m_state == gloox::StateConnected;
  corked_ = false;
  busy_ = true;
  const int result = gnutls_record_uncork(session_, GNUTLS_RECORD_WAIT);
  busy_ = false;
  if (transportWentDown()) return false;
  if (result < 0) {
    fail(gloox::ConnTlsFailed, errorText(result));
    return false;
  }
  return m_state == gloox::StateConnected;
}

bool TlsConnection::send(const std::string& data) {
  if (data.empty() || m_state != gloox::StateConnected) return false;
  size_t sent = 0;
  ssize_t result = 0;
  busy_ = true;
  while (sent < data.size()) {
    result = gnutls_record_send(session_, data.data() + sent, data.size() - sent);
    if (result <= 0) break;
    sent += static_cast<size_t>(result);
  }
  busy_ = false;
  if (transportWentDown()) return false;
  if (result < 0) {
    fail(gloox::ConnTlsFailed, errorText(static_cast<int>(result)));
    return false;
  }
  totalOut_ += static_cast<long int>(data.size());
  return true;
}

ssize_t TlsConnection::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* c = static_cast<TlsConnection*>(self);
  // The transport writes what the socket takes and keeps the rest, so a
  // record is always taken whole, or the transport has gone.
  c->record_.assign(static_cast<const char*>(data), size);
  if (c->transportDown_ || !c->transport_->send(c->record_)) {
    gnutls_transport_set_errno(c->session_, EPIPE);
    return -1;
  }
  return static_cast<ssize_t>(size);
}

ssize_t TlsConnection::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* c = static_cast<TlsConnection*>(self);
  const size_t left = c->input_.size() - c->inputRead_;
  if (left == 0) {
    c->starved_ = true;
    gnutls_transport_set_errno(c->session_, EAGAIN);  // until the transport reads more
    return -1;
  }
  const size_t n = std::min(left, size);
  std::memcpy(data, c->input_.data() + c->inputRead_, n);
  c->inputRead_ += n;
  return static_cast<ssize_t>(n);
}

void TlsConnection::handleDisconnect(const gloox::ConnectionBase*, gloox::ConnectionError reason) {
  // The transport has closed itself. Within a call into the session, the
  // session is ended once the call has returned.
  transportDown_ = true;
  transportReason_ = reason;
  if (!busy_) transportWentDown();
}

bool TlsConnection::transportWentDown() {
  if (!transportDown_) return false;
  transportDown_ = false;
  if (m_state == gloox::StateDisconnected) return true;
  if (handshaking_) fail(gloox::ConnTlsFailed, "the server ended the connection during the handshake");
  else fail(transportReason_);
  return true;
}

void TlsConnection::fail(gloox::ConnectionError reason, const std::string& why) {
  if (!why.empty()) failure_ = why;
  disconnect();
  if (m_handler) m_handler->handleDisconnect(this, reason);
}

void TlsConnection::endSession() {
  if (!session_) return;
  if (m_state == gloox::StateConnected && !transportDown_) {
    // What is held back, then our close_notify, if the transport still
    // takes them.
    busy_ = true;
    if (corked_) gnutls_record_uncork(session_, GNUTLS_RECORD_WAIT);
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    busy_ = false;
  }
  corked_ = false;
  gnutls_deinit(session_);
  session_ = nullptr;
  handshaking_ = false;
  transportDown_ = false;
}

void TlsConnection::disconnect() {
  endSession();
  transport_->disconnect();
  input_.clear();
  inputRead_ = 0;
  m_state = gloox::StateDisconnected;
}
