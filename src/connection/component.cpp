#include "connection/component.h"

#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gloox/gloox.h>
#include <gloox/tag.h>

#include "connection/socket_connection.h"
#include "connection/tls_connection.h"
#include "script/metrics.h"
#include "script/call.h"
#include "script/settings.h"
#include "xml/stanza_fields.h"

namespace {
const char kComponentNamespace[] = "jabber:component:accept";
const char kStreamsNamespace[] = "http://etherx.jabber.org/streams";
}  // namespace

ComponentConnection::ComponentConnection(StanzaHandler& handler, const Settings& settings, sd_event* loop)
    : gloox::Component(kComponentNamespace, settings.server, settings.domain, settings.secret, settings.port),
      handler_(handler),
      // An address written plainly (IPv6) has a colon in it.
      plainAddress_(settings.server.find(':') != std::string::npos &&
                    settings.server.compare(0, sizeof kUnixServerPrefix - 1, kUnixServerPrefix) != 0) {
  // A component stream is plain TCP: without this the library would still
  // set up TLS and load the system's whole certificate store (megabytes).
  setTls(gloox::TLSDisabled);
  setCompression(false);
  reader_.readMessagesAsFields(true);  // the common messages without building elements
  socket_ = new SocketConnection(this, logInstance(), loop, settings.server, settings.port, plainAddress_);
  transport_ = socket_;
  if (settings.tls) {
    // The library's own TLS is left off: this one checks the certificate.
    tls_ = new TlsConnection(this, socket_, settings.caFile,
                             settings.tlsName.empty() ? settings.server : settings.tlsName);
    transport_ = tls_;
  }
  setConnectionImpl(transport_);
}

ComponentConnection::~ComponentConnection() = default;

void ComponentConnection::open() {
  // What the library's own connect logs, with the words it has for each kind
  // of server.
  logInstance().dbg(gloox::LogAreaClassClientbase,
                    "This is gloox " + gloox::GLOOX_VERSION + ", connecting to " + server() +
                        (plainAddress_      ? " using a custom connection"
                         : socket_->isUnix() ? ""
                                             : ":" + std::to_string(port())) +
                        "...");
  transport_->connect();
}

bool ComponentConnection::sendStanza(const std::string& xml) {
  if (!accepted()) return false;  // never before the handshake, nor after the end
  if (socket_->holdingOutput() && insideScriptCall()) {
    // The script's own send functions write before they return, after what
    // the dispatchers left waiting, so the order on the wire stays the order
    // of the sends. In a burst those writes are gathered into few segments.
    if (burstPiece_ && !corked_) corked_ = setTcpOption(TCP_CORK, 1);
    socket_->releaseOutput();
    if (!socketConnected()) return false;
    gloox::ClientBase::send(xml);  // writes, then logs it
    countSent(xml);
    if (socketConnected()) socket_->holdOutput();
    return socketConnected();
  }
  gloox::ClientBase::send(xml);  // writes (or holds to the end of the piece), then logs it
  countSent(xml);
  return socketConnected();
}

void ComponentConnection::flush() {
  socket_->releaseOutput();
  setTcpOption(TCP_CORK, 0);
  corked_ = false;
  std::fflush(stdout);
}

void ComponentConnection::endStream() {
  if (streamEnded_ || !socketConnected()) return;
  streamEnded_ = true;
  gloox::ClientBase::send("</stream:stream>");
}

void ComponentConnection::close(gloox::ConnectionError reason) {
  if (!socketConnected()) return;
  transport_->disconnect();
  handleDisconnect(transport_, reason);
}

void ComponentConnection::closeQuietly() {
  accepted_ = false;
  transport_->disconnect();
}

bool ComponentConnection::moreInputWaiting() const {
  // Only after a read that filled the buffer is the socket asked.
  if (!socketConnected() || socket_->lastReadWasShort()) return false;
  pollfd input = {socket(), POLLIN, 0};
  return poll(&input, 1, 0) > 0;
}

bool ComponentConnection::inputReady() const {
  if (!socketConnected()) return false;
  pollfd input = {socket(), POLLIN, 0};
  return poll(&input, 1, 0) > 0;
}

int ComponentConnection::socket() const { return socket_->socket(); }

std::string ComponentConnection::tlsFailure() const { return tls_ ? tls_->failure() : std::string(); }

bool ComponentConnection::setTcpOption(int option, int value) {
  if (socket_->isUnix()) return false;
  const int fd = socket();
  return fd >= 0 && setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) == 0;
}

void ComponentConnection::disableNagle() { setTcpOption(TCP_NODELAY, 1); }

void ComponentConnection::handleConnect(const gloox::ConnectionBase* connection) {
  reader_.reset();  // a new connection is a new stream
  accepted_ = streamEnded_ = false;
  streamErrorCondition_.clear();
  gloox::Component::handleConnect(connection);
}

void ComponentConnection::handleDisconnect(const gloox::ConnectionBase* connection, gloox::ConnectionError reason) {
  accepted_ = false;
  gloox::Component::handleDisconnect(connection, reason);
}

void ComponentConnection::disconnect(gloox::ConnectionError reason) {
  accepted_ = false;
  gloox::ClientBase::disconnect(reason);
}

void ComponentConnection::handleReceivedData(const gloox::ConnectionBase*, const std::string& data) {
  // What the dispatchers send for the stanzas of one piece of input (the
  // replies, the IQ answers) is held and goes out in one write once the whole
  // piece has been handled. A write that fails ends the connection then.
  burstPiece_ = data.size() > kBurstBytes;
  socket_->holdOutput();
  const bool readable = reader_.feed(data.data(), data.size(), *this);
  socket_->releaseOutput();
  if (corked_) {
    setTcpOption(TCP_CORK, 0);
    corked_ = false;
  }
  if (!socketConnected()) return;
  if (!readable) {
    // Everything before the fault has been handled as usual; the stream ends
    // the way it does for any input that cannot be read.
    logInstance().err(gloox::LogAreaClassClientbase, "input rejected: " + reader_.error());
    auto* error = new gloox::Tag("stream:error");
    new gloox::Tag(error, "restricted-xml", "xmlns", "urn:ietf:params:xml:ns:xmpp-streams");
    send(error);
    disconnect(gloox::ConnParseError);
    return;
  }
  if (reader_.streamEnded() && !streamEnded_) {
    endStream();
    handler_.handleStreamEnd();
  }
}

bool ComponentConnection::handleElement(gloox::Tag* element, const std::string& xml) {
  const std::string& name = element->name();
  if (!xml.empty() && element->prefix().empty() && (name == "message" || name == "presence" || name == "iq")) {
    // What the library does for a stanza, with the text form the reader has
    // already written instead of serialising the element once more.
    if (!socketConnected()) return false;
    logInstance().dbg(gloox::LogAreaXmlIncoming, xml);
    const StanzaKind kind =
        name == "message" ? StanzaKind::Message : name == "presence" ? StanzaKind::Presence : StanzaKind::Iq;
    handler_.handleStanza(kind, *element, xml);
  } else {
    handleTag(element);
  }
  return socketConnected();
}

bool ComponentConnection::handleMessage(const MessageFields& message, const std::string& xml) {
  if (!socketConnected()) return false;
  logInstance().dbg(gloox::LogAreaXmlIncoming, xml);
  handler_.handleMessage(message, xml);
  return socketConnected();
}

void ComponentConnection::handleTag(gloox::Tag* tag) {
  // Once the connection has ended (a write failed in the middle of a
  // callback, say), what is left of the data already read is not handled.
  if (!socketConnected()) return;
  // The library keeps only a language-blind copy of a stream error's text, so
  // take the text from the element before the library ends the connection.
  if (tag && tag->name() == "error" && tag->xmlns() == kStreamsNamespace) {
    streamErrorText_.clear();
    for (const gloox::Tag* child : tag->children()) {
      if (child->name() == "text") {
        if (!hasLanguage(*child)) streamErrorText_ = child->cdata();
      } else if (streamErrorCondition_.empty()) {
        streamErrorCondition_ = child->name();
      }
    }
  }
  gloox::Component::handleTag(tag);
}

bool ComponentConnection::handleNormalNode(gloox::Tag* tag) {
  // The server accepts the handshake: from now on stanzas may go out, also
  // those that the connect callback sends.
  if (tag->name() == "handshake") accepted_ = true;
  return gloox::Component::handleNormalNode(tag);
}
