// The component's own answers to IQs: service discovery and software version
// are answered, every other request gets service-unavailable, and results
// and errors get nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace gloox {
class Tag;
}

// What an IQ is, as far as the program is concerned.
enum class IqKind {
  DiscoInfo,   // disco#info without a node: answered by the program
  DiscoItems,  // disco#items without a node: answered by the program
  Version,     // the software version: answered by the program
  DiscoNode,   // disco#info or disco#items for a node: onIq's, or item-not-found
  Request,     // any other get or set: onIq's, or service-unavailable
  Answer,      // a result or an error: onIq's, or nothing
  Other,       // a type that is none of these: nothing
};
IqKind classifyIq(const gloox::Tag& iq);

// Who the program says it is, in disco#info and the version answer.
struct Identity {
  const char* domain;   // the sender of an answer to an IQ that names no recipient
  std::string name;     // BotName
  std::string version;  // BotVersion
  std::vector<std::string> features;  // announced after the built-in ones
};

// The program's own answer to `iq`, or nullptr when it gets none: the
// built-in answers, item-not-found for a disco request with a node, and
// service-unavailable for any other request.
std::unique_ptr<gloox::Tag> answerIq(const gloox::Tag& iq, const Identity& identity);

// An empty result to `iq`, to be given the script's payload.
std::unique_ptr<gloox::Tag> resultTo(const gloox::Tag& iq, const char* domain);

// An error answer to `iq` of `type` with the stanza error `condition`.
std::unique_ptr<gloox::Tag> errorTo(const gloox::Tag& iq, const char* type, const char* condition, const char* domain);
