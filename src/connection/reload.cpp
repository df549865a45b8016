#include "connection/reload.h"

#include <optional>
#include <string>

#include "script/call.h"
#include "script/console_lines.h"
#include "script/script_interface.h"
#include "script/script_text.h"
#include "script/settings.h"
#include "script/state.h"

namespace {

// The connection settings of the last reload, waiting for the next
// connection.
std::optional<Settings> nextConnection;

// Loads and runs bot.lua in the state it is called in.
int loadAndRun(lua_State* L) {
  if (luaL_loadfile(L, "bot.lua") != 0) return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

bool failed(lua_State* next, const std::string& why) {
  printLine(LineKind::Error, {"Reload failed: ", why});
  if (next) closeScriptState(next);
  return false;
}

// "BotDomain, BotPort": the connection settings that differ.
std::string changedConnectionSettings(const Settings& now, const Settings& next) {
  std::string changed;
  auto note = [&](bool differs, const char* name) {
    if (!differs) return;
    if (!changed.empty()) changed += ", ";
    changed += name;
  };
  note(now.domain != next.domain, "BotDomain");
  note(now.server != next.server, "BotServer");
  note(now.port != next.port, "BotPort");
  note(now.secret != next.secret, "BotPass");
  return changed;
}

}  // namespace

void applyOperatingSettings(lua_State* L) {
  const Settings& s = stateData(L).settings;
  setCallbackLimit(s.callbackLimit);
  setMemoryLimit(L, s.memoryLimit);
  setLogLevel(s.log);
}

bool reloadScript() {
  lua_State* next = newScriptState();
  if (!next) return failed(nullptr, "not enough memory");
  {
    // Through the one way into the script: the callback limit in force holds
    // for the new main chunk too.
    std::string why;
    ScriptCall call(next, nullptr);
    call.keepErrorIn(why);
    bool ran = false;
    if (!call.guard([&] { ran = call.run(loadAndRun, nullptr); })) return failed(next, why);
    if (!ran) return failed(next, why.empty() ? "an error without a message" : why);
  }
  StateData& data = stateData(next);
  switch (readSettings(next, data.settings)) {
    case SettingsRead::NoSecret: return failed(next, "BotPass is not set");
    case SettingsRead::Bad: return failed(next, "a setting is bad");
    case SettingsRead::Ok: break;
  }

  StateData& old = stateData(L);
  const Settings wanted = data.settings;
  const std::string changed = changedConnectionSettings(old.settings, wanted);
  if (changed.empty()) {
    nextConnection.reset();
  } else {
    nextConnection = wanted;
    // The connection up now keeps what it was made with.
    data.settings.secret = old.settings.secret;
    data.settings.domain = old.settings.domain;
    data.settings.server = old.settings.server;
    data.settings.port = old.settings.port;
  }
  data.output = old.output;
  if (changed.empty()) printLine(LineKind::Connection, {"Reloaded bot.lua."});
  else printLine(LineKind::Connection, {"Reloaded bot.lua. At the next connection: ", changed, "."});

  lua_State* previous = L;
  L = next;
  closeScriptState(previous);  // its timers and pending requests go with it
  applyOperatingSettings(L);
  return true;
}

bool takeNextConnectionSettings(Settings& settings) {
  if (!nextConnection) return false;
  settings.secret = nextConnection->secret;
  settings.domain = nextConnection->domain;
  settings.server = nextConnection->server;
  settings.port = nextConnection->port;
  nextConnection.reset();
  return true;
}

int connectReloadedState(lua_State* L) {
  installScriptInterface(L);
  lua_pushstring(L, componentDomain());
  lua_setglobal(L, "BotDomain");
  pushGlobalQuietly(L, "onConnect");
  if (lua_isfunction(L, -1)) lua_call(L, 0, 0);
  return 0;
}
