#include "connection/bot.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/tag.h>

#include "connection/stanza_router.h"
#include "host/startup.h"
#include "script/script_interface.h"
#include "script/script_text.h"

const char* const kComponentNamespace = "jabber:component:accept";
const char* const kServerHost = COMPONENTBOT_SERVER;
const char* const kComponentDomain = COMPONENTBOT_DOMAIN;

Bot* theBot = nullptr;

namespace {

// The connect sequence, run in protected mode so that no script error (a
// metamethod on the globals table, memory running out) can end the process.
int connectSequence(lua_State* L) {
  installScriptInterface(L);
  std::puts("Connected.");
  lua_getglobal(L, "onConnect");
  if (!lua_isfunction(L, -1)) {
    std::puts("No onConnect() function found.");
    return 0;
  }
  lua_call(L, 0, 0);
  return 0;
}

}  // namespace

Bot::Bot() : component_(nullptr) {
  theBot = this;

  lua_getglobal(L, "BotPass");
  if (!lua_isstring(L, -1)) {
    lua_pop(L, 1);
    std::puts("Please, in the body of the script, set BotJID, BotPass, and BotName!");
    return;
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  const std::string secret(text, length);
  lua_pop(L, 1);

  component_ = new StanzaRouter(*this, secret);
  // A component stream is plain TCP: without this the library would still
  // set up TLS and load the system's whole certificate store (megabytes).
  component_->setTls(gloox::TLSDisabled);
  component_->setCompression(false);
  component_->registerConnectionListener(this);
  component_->registerMessageHandler(this);
  component_->registerPresenceHandler(this);
  component_->logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, this);

  std::puts("Connecting...");
  component_->connect(true);
}

// The connection and the script state live until the process ends.
Bot::~Bot() {}

void Bot::send(gloox::Tag* tag) {
  // Owned here until written, so that a failed allocation while serialising
  // it frees it too.
  std::unique_ptr<gloox::Tag> owned(tag);
  if (component_ && component_->canSend()) component_->sendXml(owned->xml());
}

void Bot::send(const std::string& xml) {
  if (component_) component_->sendXml(xml);
}

void Bot::flush() {
  if (component_) component_->setCorked(false);
}

void Bot::onConnect() {
  component_->disableNagle();
  std::fputs("Connecting...", stdout);
  const int base = lua_gettop(L);
  if (lua_cpcall(L, connectSequence, nullptr) != 0) printCallbackError(L, "onConnect");
  lua_settop(L, base);
}

void Bot::onDisconnect(gloox::ConnectionError reason) {
  const char* text = "Unknown error";
  if (reason == gloox::ConnStreamError) text = component_->streamErrorText().c_str();
  else if (reason == gloox::ConnIoError) text = "An I/O error occured";
  std::printf("Disconnected: %s\n", text);
}

void Bot::handleLog(gloox::LogLevel, gloox::LogArea, const std::string& message) {
  // The same as printf("Log: %s\n"), without parsing a format for every line.
  std::fputs("Log: ", stdout);
  std::fputs(message.c_str(), stdout);
  std::putchar('\n');
}

// A component stream negotiates no TLS, so the library never asks this.
bool Bot::onTLSConnect(const gloox::CertInfo&) { return false; }

// The component hands every received message and presence element straight to
// the element handlers, so the library routes none of its own stanza objects
// here; should it ever, they take the same path.
void Bot::handleMessage(const gloox::Message& message, gloox::MessageSession*) {
  if (gloox::Tag* tag = message.tag()) {
    handleMessage(*tag);
    delete tag;
  }
}

void Bot::handlePresence(const gloox::Presence& presence) {
  if (gloox::Tag* tag = presence.tag()) {
    handlePresence(*tag);
    delete tag;
  }
}
