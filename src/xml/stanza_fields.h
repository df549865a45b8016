// The fields the script is told about a received stanza, read from the
// element exactly as it arrived.
#pragma once

#include <string>
#include <string_view>

namespace gloox {
class Tag;
}

// The three kinds of stanza.
enum class StanzaKind { Message, Presence, Iq };

// The value of the unprefixed attribute `name`, or nullptr when there is none.
const std::string* findAttribute(const gloox::Tag& tag, const char* name);

// The same, with "" for an attribute that is not there.
const std::string& attributeOrEmpty(const gloox::Tag& tag, const char* name);

// An address as received, without case folding or other normalisation. An
// empty node or resource adds no separator: "example.com/" gives
// "example.com" for both. Both views point into `raw`.
struct Address {
  std::string_view full;
  std::string_view bare;
};
Address splitAddress(std::string_view raw);

// True when a direct child carries xmlns='jabber:x:delay'.
bool isHistory(const gloox::Tag& message);

// The text of the last direct `body` child without a (non-empty) xml:lang; ""
// when there is none.
std::string defaultBody(const gloox::Tag& message);

// The same for the direct child `name` (subject, thread, status, show).
std::string defaultChildText(const gloox::Tag& stanza, const char* name);

// What the message dispatcher reads from a received message. The stream
// reader fills it straight from the parser's events for the common shapes;
// messageFields() reads the same from an element.
struct MessageFields {
  std::string from, to, id;  // the unprefixed attributes, "" when absent
  std::string type;
  bool hasType = false;      // a type attribute, even an empty one
  std::string lang;          // the message's own xml:lang
  std::string body, thread, subject;  // as defaultChildText() reads them
  bool history = false;      // as isHistory() says
};
void messageFields(const gloox::Tag& message, MessageFields& fields);

// The stanza's own xml:lang, "" when it has none.
const std::string& languageOf(const gloox::Tag& stanza);

// True when the element carries an xml:lang attribute with a non-empty value.
bool hasLanguage(const gloox::Tag& tag);
