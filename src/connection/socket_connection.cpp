/*
 * Drives a non-blocking stream socket, TCP or unix, for gloox from an sd_event loop. connect()
 * collects the addresses, tryNextAddress() works through them, and onEvent() carries on with
 * either a pending attempt or the traffic. Received bytes go to the handler; sent bytes go
 * straight to the socket, and what it does not take waits in output_, during which reading pauses.
 * Errors and the end of the stream go through fail(), which closes the socket before it tells the
 * handler.
 */
#include "connection/socket_connection.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <gloox/logsink.h>

namespace {

// What one read takes at most: a burst of large stanzas is read and answered
// in few system calls.
constexpr size_t kReadSize = 256 * 1024;
// What held output may grow to before it is written anyway.
constexpr size_t kMaxHeldOutput = 64 * 1024;

std::string errnoText(int error) { return std::to_string(error) + ": " + std::strerror(error); }

}  // namespace

SocketConnection::SocketConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
                                   sd_event* loop, const std::string& server, int port, bool plainAddress)
    : gloox::ConnectionBase(handler), log_(log), loop_(loop), plainAddress_(plainAddress),
      unix_(server.compare(0, 5, "unix:") == 0) {
  m_server = server;
  m_port = port;
}

SocketConnection::~SocketConnection() {
  disconnect();
  sd_event_source_unref(source_);
}

// Only the configuration is carried over; the new object starts with no socket, no buffered output
// and its own counters. The caller owns it.
gloox::ConnectionBase* SocketConnection::newInstance() const {
  return new SocketConnection(m_handler, log_, loop_, m_server, m_port, plainAddress_);
}

void SocketConnection::getStatistics(long int& totalIn, long int& totalOut) {
  totalIn = totalIn_;
  totalOut = totalOut_;
}

// ConnNoError can mean that the attempt is still under way; its outcome then reaches the handler
// from the loop. A failure found at once is both returned and reported to the handler through
// fail(). A call while connecting or connected changes nothing.
gloox::ConnectionError SocketConnection::connect() {
  if (m_state != gloox::StateDisconnected) return gloox::ConnNoError;
  m_state = gloox::StateConnecting;
  if (plainAddress_) {
    log_.dbg(gloox::LogAreaClassConnectionTCPClient,
                      "connecting to " + m_server + " port " + std::to_string(m_port));
  }
  addresses_.clear();
  nextAddress_ = 0;
  if (unix_) {
    // "unix:/PATH": the one address, its path checked with the settings.
    Address address = {};
    auto* path = reinterpret_cast<sockaddr_un*>(&address.address);
    path->sun_family = AF_UNIX;
    // Skips the five characters of "unix:", so "unix:/run/x" gives "/run/x". One byte less than
    // the field is copied at most, and the zeroed struct supplies the terminator.
    m_server.copy(path->sun_path, sizeof path->sun_path - 1, 5);
    address.length = sizeof(sockaddr_un);
    addresses_.push_back(address);
    tryNextAddress();
    return m_state == gloox::StateDisconnected ? gloox::ConnConnectionRefused : gloox::ConnNoError;
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(m_server.c_str(), std::to_string(m_port).c_str(), &hints, &found) != 0) {
    if (!plainAddress_) {
      log_.err(gloox::LogAreaClassDns, "getaddrinfo() failed for " + m_server + ".");
      log_.err(gloox::LogAreaClassConnectionTCPClient, m_server + ": host not found");
    }
    fail(gloox::ConnDnsError);
    return gloox::ConnDnsError;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    Address address = {};
    // Copied because the list is freed below, while later attempts from onEvent() still need the
    // addresses.
    std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses_.push_back(address);
  }
  freeaddrinfo(found);
  tryNextAddress();
  return m_state == gloox::StateDisconnected ? gloox::ConnConnectionRefused : gloox::ConnNoError;
}

// nextAddress_ moves on before the attempt, so a later call resumes behind it. With two addresses,
// the first in progress leaves nextAddress_ at 1; if it then fails, onEvent() calls again and the
// second is tried. Once the list is used up, the connection fails.
void SocketConnection::tryNextAddress() {
  while (nextAddress_ < addresses_.size()) {
    const Address& next = addresses_[nextAddress_++];
    fd_ = ::socket(next.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&next.address), next.length) == 0) {
      connected();
      return;
    }
    if (errno == EINPROGRESS) {
      watch(EPOLLOUT);  // the loop says when it is done
      return;
    }
    logFailedAddress(errno);
    ::close(fd_);
    fd_ = -1;
  }
  if (!plainAddress_) log_.err(gloox::LogAreaClassConnectionTCPClient, m_server + ": connection refused");
  fail(gloox::ConnConnectionRefused);
}

void SocketConnection::logFailedAddress(int error) {
  if (plainAddress_) return;
  log_.err(gloox::LogAreaClassDns, "Connection to " + m_server + (unix_ ? "" : ":" + std::to_string(m_port)) +
                                       " failed. errno: " + errnoText(error));
}

void SocketConnection::connected() {
  m_state = gloox::StateConnected;
  lastReadShort_ = true;
  // Set before the handler runs: the handler may send at once, and a full socket then switches the
  // watch to EPOLLOUT, which must not be overwritten.
  watch(EPOLLIN);
  if (m_handler) m_handler->handleConnect(this);
}

// The state is already StateDisconnected when the handler is called, so connect() does not turn it
// away as a connection in use.
void SocketConnection::fail(gloox::ConnectionError error) {
  disconnect();
  if (m_handler) m_handler->handleDisconnect(this, error);
}

void SocketConnection::watch(uint32_t events) {
  if (fd_ < 0) return;
  if (source_ && sd_event_source_get_io_fd(source_) != fd_) {
    sd_event_source_unref(source_);  // a socket of an earlier attempt
    source_ = nullptr;
  }
  if (!source_) {
    sd_event_add_io(loop_, &source_, fd_, events, onEvent, this);
    return;
  }
  sd_event_source_set_io_events(source_, events);
  // disconnect() leaves the source switched off, so setting its events alone would not be enough.
  sd_event_source_set_enabled(source_, SD_EVENT_ON);
}

void SocketConnection::disconnect() {
  // The source goes with the next socket or the connection: it may be the
  // one whose callback runs now.
  if (source_) sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Output not yet sent belongs to the closed stream and must not reach the next one.
  output_.clear();
  written_ = 0;
  holding_ = false;
  m_state = gloox::StateDisconnected;
}

int SocketConnection::onEvent(sd_event_source*, int, uint32_t events, void* self) {
  auto* c = static_cast<SocketConnection*>(self);
  if (c->m_state == gloox::StateConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    // Readiness only says that the attempt has ended; SO_ERROR holds its result, with 0 for
    // success.
    getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) {
      c->connected();
      return 0;
    }
    c->logFailedAddress(error);
    ::close(c->fd_);
    c->fd_ = -1;
    c->tryNextAddress();
    return 0;
  }
  if ((events & EPOLLOUT) && !c->writeOutput()) return 0;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->readInput();
  return 0;
}

gloox::ConnectionError SocketConnection::recv(int) {
  if (m_state != gloox::StateConnected) return gloox::ConnNotConnected;
  readInput();
  return m_state == gloox::StateConnected ? gloox::ConnNoError : gloox::ConnIoError;
}

void SocketConnection::readInput() {
  // While output waits, nothing more is read: the bot goes no faster than
  // the server takes its answers.
  if (m_state != gloox::StateConnected || pendingOutput() > 0) return;
  // One buffer for all instances, too large to put on the stack lightly; reads must therefore stay
  // on one thread. Its bytes are copied to input_ before the handler sees them.
  static char buffer[kReadSize];
  ssize_t size;
  do {
    size = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Zero is the peer's orderly end of the stream: it is reported as ConnStreamClosed and not
  // logged.
  if (size <= 0) {
    if (size < 0) log_.err(gloox::LogAreaClassConnectionTCPBase, "recv() failed. errno: " + errnoText(errno));
    fail(size < 0 ? gloox::ConnIoError : gloox::ConnStreamClosed);
    return;
  }
  totalIn_ += size;
  lastReadShort_ = static_cast<size_t>(size) < sizeof buffer;
  input_.assign(buffer, static_cast<size_t>(size));
  if (m_handler) m_handler->handleReceivedData(this, input_);
}

bool SocketConnection::send(const std::string& data) {
  if (data.empty() || m_state != gloox::StateConnected) return false;
  totalOut_ += static_cast<long int>(data.size());
  if (holding_) {
    output_ += data;
    // The limit is 65536 bytes: at 65500 waiting the text is just kept, and 100 more bring it to
    // 65600 and cause a write. Holding stays on after that.
    return pendingOutput() <= kMaxHeldOutput || writeOutput();
  }
  size_t sent = 0;
  // Sending directly is allowed only when nothing waits, or the new bytes would overtake older
  // ones.
  if (pendingOutput() == 0) {
    // The common case: straight from the caller's text, nothing kept.
    output_.clear();
    written_ = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
    if (sent == data.size()) return true;
  }
  // If 600 of 1000 bytes went out, bytes 600 to 999 are kept; with older output waiting, sent is 0
  // and the whole text is appended.
  output_.append(data, sent, std::string::npos);
  // The loop above stops alike for a full socket and a broken one. writeOutput() tries again and
  // tells them apart, so true means accepted, not necessarily sent.
  return writeOutput();
}

void SocketConnection::releaseOutput() {
  if (!holding_) return;
  holding_ = false;
  if (pendingOutput() > 0) writeOutput();
}

bool SocketConnection::writeOutput() {
  while (written_ < output_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    const ssize_t sent = ::send(fd_, output_.data() + written_, output_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      written_ += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(EPOLLOUT);  // and no more input until it is out
      return true;
    } else {
      log_.err(gloox::LogAreaClassConnectionTCPBase, "send() failed. errno: " + errnoText(errno));
      fail(gloox::ConnIoError);
      return false;
    }
  }
  output_.clear();
  written_ = 0;
  // Everything is out, so reading resumes; input that arrived in the meantime is still reported,
  // as the watch is level-triggered.
  watch(EPOLLIN);
  return true;
}
