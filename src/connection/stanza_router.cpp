#include "connection/stanza_router.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gloox/connectiontcpbase.h>
#include <gloox/tag.h>

#include "connection/bot.h"
#include "connection/iq_answers.h"
#include "connection/settings.h"
#include "xml/stanza_fields.h"

namespace {
const char kStreamsNamespace[] = "http://etherx.jabber.org/streams";
}

StanzaRouter::StanzaRouter(Bot& bot, const Settings& settings)
    : gloox::Component(kComponentNamespace, settings.server, settings.domain, settings.secret, settings.port),
      bot_(bot) {}

int StanzaRouter::socket() const {
  const auto* tcp = dynamic_cast<const gloox::ConnectionTCPBase*>(connectionImpl());
  return tcp ? tcp->socket() : -1;
}

void StanzaRouter::closeQuietly() {
  if (gloox::ConnectionBase* connection = connectionImpl()) connection->disconnect();
}

void StanzaRouter::setTcpOption(int option, int value) {
  const int fd = socket();
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

void StanzaRouter::disableNagle() { setTcpOption(TCP_NODELAY, 1); }

void StanzaRouter::setCorked(bool corked) { setTcpOption(TCP_CORK, corked); }

void StanzaRouter::handleReceivedData(const gloox::ConnectionBase*, const std::string& data) {
  // What the stanzas of a large piece of input (a burst of them) make the bot
  // send leaves in as few segments as possible, as soon as the whole piece
  // has been handled. A small piece, typically one stanza, is answered
  // without the two extra system calls.
  lastRead_ = data.size();
  if (lastRead_ > largestRead_) largestRead_ = lastRead_;
  const bool burst = data.size() > kBurstBytes;
  if (burst) setCorked(true);
  handleInput(data);
  if (burst) setCorked(false);
}

void StanzaRouter::handleConnect(const gloox::ConnectionBase* connection) {
  reader_.reset();  // a new connection is a new stream
  streamErrorCondition_.clear();
  gloox::Component::handleConnect(connection);
}

void StanzaRouter::handleInput(const std::string& data) {
  if (reader_.feed(data.data(), data.size(), *this)) return;
  // Everything before the fault has been handled as usual; the stream ends
  // the way it does for any input that cannot be read.
  if (state() == gloox::StateDisconnected) return;
  logInstance().err(gloox::LogAreaClassClientbase, "input rejected: " + reader_.error());
  auto* error = new gloox::Tag("stream:error");
  new gloox::Tag(error, "restricted-xml", "xmlns", "urn:ietf:params:xml:ns:xmpp-streams");
  send(error);
  gloox::ClientBase::disconnect(gloox::ConnParseError);
}

bool StanzaRouter::handleElement(gloox::Tag* element, const std::string& xml) {
  if (bot_.stopping()) return false;  // a stop has begun: nothing more is handled
  const std::string& name = element->name();
  if (!xml.empty() && element->prefix().empty() && (name == "message" || name == "presence" || name == "iq")) {
    // What the library does for a stanza, with the text form the reader has
    // already written instead of serialising the element once more.
    if (state() == gloox::StateDisconnected) return false;
    logInstance().dbg(gloox::LogAreaXmlIncoming, xml);
    currentText_ = &xml;
    handleNormalNode(element);
    currentText_ = nullptr;
  } else {
    handleTag(element);
  }
  return state() != gloox::StateDisconnected;
}

void StanzaRouter::handleTag(gloox::Tag* tag) {
  // Once the connection has ended (a write failed in the middle of a
  // callback, say), what is left of the data already read is not handled.
  if (state() == gloox::StateDisconnected) return;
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

bool StanzaRouter::handleNormalNode(gloox::Tag* tag) {
  const std::string& name = tag->name();
  if (name == "message") {
    bot_.handleMessage(*tag);
  } else if (name == "presence") {
    // Subscription requests and answers go to onSubscription, and reach
    // nothing when the script has none.
    const std::string* type = findAttribute(*tag, "type");
    if (!type || (*type != "subscribe" && *type != "subscribed" && *type != "unsubscribe" && *type != "unsubscribed"))
      bot_.handlePresence(*tag);
    else
      bot_.handlePresence(*tag, "onSubscription");
  } else if (name == "iq") {
    bot_.handleIq(*tag);
  } else {
    return gloox::Component::handleNormalNode(tag);  // the handshake, and what the library ignores
  }
  return true;
}
