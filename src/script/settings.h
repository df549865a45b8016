// The component settings: built into the program, and replaced by the
// configuration globals that bot.lua sets.
#pragma once

#include <string>

#include <lua.hpp>

#include "script/console_lines.h"

struct Settings {
  std::string secret;                        // BotPass
  std::string domain;                        // BotDomain; also the component's own JID
  std::string server;                        // BotServer
  int port = 5347;                           // BotPort
  std::string name = "componentbot";         // BotName, in the disco identity and the version answer
  std::string version;                       // BotVersion, in the version answer
  bool reconnect = false;                    // BotReconnect
  std::string httpAddress;                   // BotHttp: where the HTTP listener listens ...
  int httpPort = 0;                          // ... 0: nothing listens
  std::string httpToken;                     // BotHttpToken: the bearer token every request carries, if set
  double callbackLimit = 10;                 // BotCallbackLimit: CPU seconds a callback may take; 0: no limit
  double memoryLimit = 0;                    // BotMemoryLimit: MiB the script's state may use; 0: no limit
  LogLevel log = LogLevel::Stanzas;          // BotLog
  double roomPing = 300;                     // BotRoomPing: seconds between self-pings of a kept room, 0 for none
  std::string store;                         // BotStore: a path or a Redis address; "" for the default file
  bool storeOff = false;                     // BotStore = false
  bool storeSyncFull = false;                // BotStoreSync = 'full'
  bool tls = false;                          // BotTLS: Direct TLS before the stream
  std::string caFile;                        // BotCA: the CA certificates to trust, "" for the system's
  std::string tlsName;                       // BotTLSName: the name the certificate must show, "" for BotServer
};

// The prefix of a BotServer that names a Unix socket: "unix:/run/xmpp.sock".
constexpr char kUnixServerPrefix[] = "unix:";

// The values built into the program, used where bot.lua sets none.
Settings builtInSettings();

enum class SettingsRead { Ok, NoSecret, Bad };

// Reads BotPass and, when it is there, the other configuration globals, each
// in protected mode: a lookup that raises counts as not set. A value of the
// wrong kind or out of range is reported by one line that begins with "Bad "
// and the global's name. Leaves the stack as it found it.
SettingsRead readSettings(lua_State* L, Settings& settings);
