/*
 * Reads addresses, attributes and child texts out of a parsed stanza. The small lookups skip
 * prefixed names, and messageFields() combines them into one record for a message. Lookups that
 * return a pointer or reference lend the tag's own string, so the tag must outlive the result.
 */
#include "xml/stanza_fields.h"

#include <gloox/tag.h>

const std::string* findAttribute(const gloox::Tag& tag, const char* name) {
  for (const gloox::Tag::Attribute* attribute : tag.attributes()) {
    if (attribute->name() == name && attribute->prefix().empty()) return &attribute->value();
  }
  return nullptr;
}

const std::string& attributeOrEmpty(const gloox::Tag& tag, const char* name) {
  // Static, so that the reference returned for a missing attribute stays valid after the call.
  static const std::string empty;
  const std::string* value = findAttribute(tag, name);
  return value ? *value : empty;
}

Address splitAddress(std::string_view raw) {
  // The resource is everything after the first slash; the node is what stands
  // before an '@' ahead of that slash.
  std::string_view bare = raw.substr(0, raw.find('/'));
  std::string_view full = raw;
  if (full.size() == bare.size() + 1) full = bare;  // empty resource
  const size_t at = bare.find('@');
  if (at == 0) {  // empty node
    bare.remove_prefix(1);
    full.remove_prefix(1);
  }
  return {full, bare};
}

bool isHistory(const gloox::Tag& message) {
  for (const gloox::Tag* child : message.children()) {
    const std::string* xmlns = findAttribute(*child, "xmlns");
    if (xmlns && *xmlns == "jabber:x:delay") return true;
  }
  return false;
}

bool hasLanguage(const gloox::Tag& tag) {
  // The parser keeps xml:lang as the attribute "lang" with the prefix "xml".
  for (const gloox::Tag::Attribute* attribute : tag.attributes()) {
    if (attribute->name() == "lang" && attribute->prefix() == "xml" && !attribute->value().empty()) return true;
  }
  return false;
}

std::string defaultChildText(const gloox::Tag& stanza, const char* name) {
  const gloox::Tag* found = nullptr;
  for (const gloox::Tag* child : stanza.children()) {
    // No break here: a later match replaces an earlier one.
    if (child->name() == name && child->prefix().empty() && !hasLanguage(*child)) found = child;
  }
  return found ? found->cdata() : std::string();
}

std::string defaultBody(const gloox::Tag& message) { return defaultChildText(message, "body"); }

const std::string& languageOf(const gloox::Tag& stanza) {
  static const std::string none;
  for (const gloox::Tag::Attribute* attribute : stanza.attributes()) {
    // Unlike hasLanguage(), this accepts an empty value, which reads the same as none.
    if (attribute->name() == "lang" && attribute->prefix() == "xml") return attribute->value();
  }
  return none;
}

// Assigns every field, so a record used before keeps nothing of the previous message. hasType
// tells type='' from no type at all, as both leave `type` empty.
void messageFields(const gloox::Tag& message, MessageFields& fields) {
  fields.from = attributeOrEmpty(message, "from");
  fields.to = attributeOrEmpty(message, "to");
  fields.id = attributeOrEmpty(message, "id");
  const std::string* type = findAttribute(message, "type");
  fields.hasType = type != nullptr;
  fields.type = type ? *type : std::string();
  fields.lang = languageOf(message);
  fields.body = defaultBody(message);
  fields.thread = defaultChildText(message, "thread");
  fields.subject = defaultChildText(message, "subject");
  fields.history = isHistory(message);
}
