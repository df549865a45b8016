// componentbot: puts bot.lua on an XMPP network as an external component.
// Takes no arguments; everything comes from the script.
#include "host/startup.h"

int main() { return startUp(); }
