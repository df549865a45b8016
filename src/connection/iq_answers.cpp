/*
 * Sorts an incoming IQ into a kind and builds the stanza that answers it as a gloox tag tree;
 * sending it is left to the caller. answerIq() switches on the kind from classifyIq(), and both
 * results and errors start from the same envelope, made by replyTo(). The caller owns the returned
 * root through its unique_ptr, and the root owns the tags made beneath it.
 */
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
std::unique_ptr<gloox::Tag> replyTo(const gloox::Tag& iq, const char* type, const char* domain) {
  auto reply = std::make_unique<gloox::Tag>("iq");
  reply->addAttribute("type", type);
  reply->addAttribute("id", attributeOrEmpty(iq, "id"));
  reply->addAttribute("to", attributeOrEmpty(iq, "from"));
  const std::string* to = findAttribute(iq, "to");
  reply->addAttribute("from", to && !to->empty() ? *to : std::string(domain));
  return reply;
}

}  // namespace

IqKind classifyIq(const gloox::Tag& iq) {
  const std::string& type = attributeOrEmpty(iq, "type");
  if (type == "result" || type == "error") return IqKind::Answer;
  if (type == "set") return IqKind::Request;
  if (type != "get") return IqKind::Other;
  const gloox::TagList& children = iq.children();
  // A get with no child, with two, or with one that is named ping, say, counts as a plain request.
  // The size test comes first because front() needs a non-empty list.
  if (children.size() != 1 || children.front()->name() != "query") return IqKind::Request;
  const gloox::Tag& query = *children.front();
  const std::string xmlns = query.xmlns();
  if (xmlns == kVersion) return IqKind::Version;
  if (xmlns != kDiscoInfo && xmlns != kDiscoItems) return IqKind::Request;
  // Only presence counts, so an empty node attribute makes this a DiscoNode too, which answerIq()
  // turns into item-not-found.
  if (findAttribute(query, "node")) return IqKind::DiscoNode;
  return xmlns == kDiscoInfo ? IqKind::DiscoInfo : IqKind::DiscoItems;
}

std::unique_ptr<gloox::Tag> resultTo(const gloox::Tag& iq, const char* domain) {
  return replyTo(iq, "result", domain);
}

std::unique_ptr<gloox::Tag> errorTo(const gloox::Tag& iq, const char* type, const char* condition,
                                    const char* domain) {
  auto reply = replyTo(iq, "error", domain);
  // A tag constructed with a parent is added to that parent, which deletes it later, so these raw
  // pointers must not be deleted here.
  auto* error = new gloox::Tag(reply.get(), "error", "type", type);
  new gloox::Tag(error, condition, "xmlns", kStanzaErrors);
  return reply;
}

std::unique_ptr<gloox::Tag> answerIq(const gloox::Tag& iq, const Identity& identity) {
  switch (classifyIq(iq)) {
    case IqKind::Answer:
    case IqKind::Other:
      return nullptr;  // results, errors and nonsense get no answer
    case IqKind::DiscoNode:  // a node the program does not know
      return errorTo(iq, "cancel", "item-not-found", identity.domain);
    case IqKind::Request:
      return errorTo(iq, "cancel", "service-unavailable", identity.domain);
    case IqKind::Version: {
      auto reply = resultTo(iq, identity.domain);
      auto* answer = new gloox::Tag(reply.get(), "query", "xmlns", kVersion);
      new gloox::Tag(answer, "name", identity.name);
      new gloox::Tag(answer, "version", identity.version);
      return reply;
    }
    case IqKind::DiscoItems: {
      auto reply = resultTo(iq, identity.domain);
      // A query without children is a complete answer: it says that there are no items.
      new gloox::Tag(reply.get(), "query", "xmlns", kDiscoItems);
      return reply;
    }
    case IqKind::DiscoInfo: {
      auto reply = resultTo(iq, identity.domain);
      auto* answer = new gloox::Tag(reply.get(), "query", "xmlns", kDiscoInfo);
      auto* id = new gloox::Tag(answer, "identity", "category", "component");
      id->addAttribute("type", "generic");
      id->addAttribute("name", identity.name);
      // The built-in namespaces go in first so that a script feature repeating one is dropped
      // below. With the features "urn:a", "", "jabber:iq:version" and "urn:a", the list ends as
      // the three built-ins and one "urn:a".
      std::vector<std::string> announced = {kDiscoInfo, kDiscoItems, kVersion};
      for (const std::string& feature : identity.features) {
        bool seen = false;
        for (const std::string& earlier : announced) seen = seen || earlier == feature;
        if (!seen && !feature.empty()) announced.push_back(feature);
      }
      for (const std::string& feature : announced) new gloox::Tag(answer, "feature", "var", feature);
      return reply;
    }
  }
  // Each enumerator returns above; this covers only a value outside the enumeration.
  return nullptr;
}
