// The component's own answers to IQ requests: service discovery and software
// version are answered, every other request gets service-unavailable, and
// results and errors get nothing.
#pragma once

namespace gloox {
class Tag;
}

// The answer to `iq`, or nullptr when it gets none. `domain` is the sender of
// an answer to an IQ that names no recipient; `name` is the name in the disco
// identity. The caller owns the result.
gloox::Tag* answerIq(const gloox::Tag& iq, const char* domain, const char* name = "componentbot");
