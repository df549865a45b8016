// The component's own answers to IQ requests: service discovery and software
// version are answered, every other request gets service-unavailable, and
// results and errors get nothing.
#pragma once

#include <string>
#include <vector>

namespace gloox {
class Tag;
}

// The answer to `iq`, or nullptr when it gets none. `domain` is the sender of
// an answer to an IQ that names no recipient; `name` is the name in the disco
// identity, and `features` are announced after the built-in ones. The caller
// owns the result.
gloox::Tag* answerIq(const gloox::Tag& iq, const char* domain, const char* name = "componentbot",
                     const std::vector<std::string>& features = {});

// True for the requests the program always answers itself: disco#info and
// disco#items without a node, and the software version.
bool isBuiltInRequest(const gloox::Tag& iq);

// True for a disco#info request that the program answers.
bool isDiscoInfoRequest(const gloox::Tag& iq);

// An empty result to `iq`, to be given the script's payload.
gloox::Tag* resultTo(const gloox::Tag& iq, const char* domain);

// An error answer to `iq` of `type` with the stanza error `condition`.
gloox::Tag* errorTo(const gloox::Tag& iq, const char* type, const char* condition, const char* domain);
