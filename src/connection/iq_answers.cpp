#include "connection/iq_answers.h"

#include <string>

#include <gloox/tag.h>

#include "xml/stanza_fields.h"

namespace {

const char kDiscoInfo[] = "http://jabber.org/protocol/disco#info";
const char kDiscoItems[] = "http://jabber.org/protocol/disco#items";
const char kVersion[] = "jabber:iq:version";
const char kStanzaErrors[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

// The reply goes back to the sender, from the address the request was sent to.
gloox::Tag* replyTo(const gloox::Tag& iq, const char* type, const char* domain) {
  auto* reply = new gloox::Tag("iq");
  reply->addAttribute("type", type);
  reply->addAttribute("id", attributeOrEmpty(iq, "id"));
  reply->addAttribute("to", attributeOrEmpty(iq, "from"));
  const std::string* to = findAttribute(iq, "to");
  reply->addAttribute("from", to && !to->empty() ? *to : std::string(domain));
  return reply;
}

gloox::Tag* error(const gloox::Tag& iq, const char* type, const char* condition, const char* domain) {
  gloox::Tag* reply = replyTo(iq, "error", domain);
  auto* error = new gloox::Tag(reply, "error", "type", type);
  new gloox::Tag(error, condition, "xmlns", kStanzaErrors);
  return reply;
}

// The query of a get request in `xmlns` without a node, or nullptr.
const gloox::Tag* plainQuery(const gloox::Tag& iq) {
  if (attributeOrEmpty(iq, "type") != "get") return nullptr;
  const gloox::TagList& children = iq.children();
  if (children.size() != 1 || children.front()->name() != "query") return nullptr;
  return children.front();
}

// The one payload child of a request, or nullptr.
const gloox::Tag* payload(const gloox::Tag& iq) {
  const gloox::TagList& children = iq.children();
  return children.size() == 1 ? children.front() : nullptr;
}

}  // namespace

bool isDiscoInfoRequest(const gloox::Tag& iq) {
  const gloox::Tag* query = plainQuery(iq);
  return query && query->xmlns() == kDiscoInfo && !findAttribute(*query, "node");
}

bool isBuiltInRequest(const gloox::Tag& iq) {
  const gloox::Tag* query = plainQuery(iq);
  if (!query) return false;
  const std::string xmlns = query->xmlns();
  return ((xmlns == kDiscoInfo || xmlns == kDiscoItems) && !findAttribute(*query, "node")) || xmlns == kVersion;
}

gloox::Tag* resultTo(const gloox::Tag& iq, const char* domain) { return replyTo(iq, "result", domain); }

gloox::Tag* errorTo(const gloox::Tag& iq, const char* type, const char* condition, const char* domain) {
  return error(iq, type, condition, domain);
}

gloox::Tag* answerIq(const gloox::Tag& iq, const char* domain, const char* name,
                     const std::vector<std::string>& features) {
  const std::string& type = attributeOrEmpty(iq, "type");
  if (type != "get" && type != "set") return nullptr;  // results, errors and nonsense get no answer

  const gloox::Tag* query = payload(iq);
  if (type == "get" && query && query->name() == "query") {
    const std::string xmlns = query->xmlns();
    if (xmlns == kDiscoInfo || xmlns == kDiscoItems) {
      if (findAttribute(*query, "node")) return error(iq, "cancel", "item-not-found", domain);
      gloox::Tag* reply = replyTo(iq, "result", domain);
      auto* answer = new gloox::Tag(reply, "query", "xmlns", xmlns);
      if (xmlns == kDiscoInfo) {
        auto* identity = new gloox::Tag(answer, "identity", "category", "component");
        identity->addAttribute("type", "generic");
        identity->addAttribute("name", name);
        std::vector<std::string> announced = {kDiscoInfo, kDiscoItems, kVersion};
        for (const std::string& feature : features) {
          bool seen = false;
          for (const std::string& earlier : announced) seen = seen || earlier == feature;
          if (!seen && !feature.empty()) announced.push_back(feature);
        }
        for (const std::string& feature : announced) new gloox::Tag(answer, "feature", "var", feature);
      }
      return reply;
    }
    if (xmlns == kVersion) {
      gloox::Tag* reply = replyTo(iq, "result", domain);
      auto* answer = new gloox::Tag(reply, "query", "xmlns", kVersion);
      new gloox::Tag(answer, "name", "componentbot");
      new gloox::Tag(answer, "version", COMPONENTBOT_VERSION);
      return reply;
    }
  }
  return error(iq, "cancel", "service-unavailable", domain);
}
