/*
 * Turns a stanza's type attribute into the code a script sees. Unknown message types count as
 * normal.
 */
#include "script/stanza_types.h"

int messageTypeCode(const std::string* type) {
  if (!type) return MSG_NORMAL;
  if (*type == "chat") return MSG_CHAT;
  if (*type == "groupchat") return MSG_GROUPCHAT;
  if (*type == "error") return MSG_ERROR;
  if (*type == "headline") return MSG_HEADLINE;
  return MSG_NORMAL;
}

// Only a missing type means available; an unknown one such as "subscribe" gives 0.
int presenceTypeCode(const std::string* type) {
  if (!type) return PRE_AVAILABLE;
  if (*type == "unavailable") return PRE_UNAVAILABLE;
  if (*type == "probe") return PRE_PROBE;
  if (*type == "error") return PRE_ERROR;
  return PRE_OTHER;
}
