// Stanza type codes: how a script is told the kind and type of an incoming
// stanza. Every code but 0 is a distinct power of two.
#pragma once

#include <string>

constexpr int PRE_UNAVAILABLE = 16;
constexpr int PRE_AVAILABLE = 32;
constexpr int PRE_PROBE = 64;
constexpr int PRE_ERROR = 128;
constexpr int PRE_OTHER = 0;
constexpr int MSG_CHAT = 4096;
constexpr int MSG_ERROR = 8192;
constexpr int MSG_GROUPCHAT = 16384;
constexpr int MSG_HEADLINE = 32768;
constexpr int MSG_NORMAL = 65536;

// `type` is the message's type attribute, or nullptr when it has none. The
// comparison is exact, case included.
int messageTypeCode(const std::string* type);

// `type` is the presence's type attribute, or nullptr when it has none.
int presenceTypeCode(const std::string* type);
