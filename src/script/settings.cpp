/*
 * Reads the configuration globals that a script has set into a Settings, starting from the values
 * already there. readSettings runs readAll in a guarded call, and readAll passes the same Settings
 * through one reader per global or group of globals. A reader pushes the global, leaves the field
 * alone when it is nil, stores a good value or reports a bad one, and pops what it pushed. The
 * secret comes first, since without it nothing else is read. The transport settings come last
 * because they are checked against the server and TLS flag read before them.
 */
#include "script/settings.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include "script/call.h"
#include "xml/xml_text.h"

// Fields not assigned here keep the defaults from the struct, such as port 5347 and no HTTP
// listener.
Settings builtInSettings() {
  Settings s;
  s.domain = COMPONENTBOT_DOMAIN;
  s.server = COMPONENTBOT_SERVER;
  s.version = COMPONENTBOT_VERSION;
  return s;
}

namespace {

// What a bad value was, for its line: a string quoted, a number as Lua writes
// it, anything else by its kind.
std::string found(lua_State* L, int index) {
  // lua_type rather than lua_isstring, which also accepts numbers: the string "80" is shown in
  // quotes, the number 80 without.
  if (lua_type(L, index) == LUA_TSTRING) return '"' + std::string(lua_tostring(L, index)) + '"';
  if (lua_type(L, index) == LUA_TNUMBER) {
    char text[64];
    std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(L, index));
    return text;
  }
  return luaL_typename(L, index);
}

// Describes the value at the top of the stack, so a reader must call this before it pops. The
// result is false in every case, which lets callers report and clear their flag in one assignment.
bool bad(lua_State* L, const char* name, const char* expected) {
  printLineF(LineKind::Error, "\n", "Bad %s: %s expected, got %s", name, expected, found(L, -1).c_str());
  return false;
}

// The bytes are taken as unsigned, so those of UTF-8 letters (0x80 and up) pass; as signed chars
// they would be negative and fail the test against the blank. That same test refuses control
// characters and zero bytes.
bool isPlainDomain(const std::string& s) {
  if (s.empty() || s.size() > 1023) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7F || c == '@' || c == '/') return false;
  }
  return true;
}

// A host name or an address: not empty, no blank, line end or zero byte.
bool isPlainServer(const std::string& s) {
  // The explicit length 5 puts the zero byte into the set; built from the bare literal, the string
  // would end before it.
  return !s.empty() && s.find_first_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
}

// "unix:" and an absolute path that fits a socket address (108 bytes with
// its zero).
bool isUnixServer(const std::string& s) {
  // sizeof counts the closing zero, hence the minus 1: 5 for "unix:". In "unix:/run/xmpp.sock" the
  // path starts at index 5 and is 14 bytes long.
  const size_t prefix = sizeof kUnixServerPrefix - 1;
  return s.compare(0, prefix, kUnixServerPrefix) == 0 && s.size() > prefix && s[prefix] == '/' &&
         s.size() - prefix <= 107;
}

// `out` changes only when the value passes, so an unset or bad global leaves the earlier value. A
// number is refused, although Lua would convert it. `domain` picks the check and the wording of
// the report.
bool readText(lua_State* L, const char* name, std::string& out, bool domain) {
  pushGlobalQuietly(L, name);
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    const char* expected = domain ? "a plain domain" : "a non-empty string without blanks";
    if (lua_type(L, -1) != LUA_TSTRING) {
      ok = bad(L, name, expected);
    } else {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      // Copied with its length, so that a zero byte inside reaches the check instead of silently
      // cutting the text short.
      const std::string value(text, length);
      if (domain ? isPlainDomain(value) : isPlainServer(value)) {
        out = value;
      } else {
        ok = bad(L, name, expected);
      }
    }
  }
  lua_pop(L, 1);
  return ok;
}

bool readPort(lua_State* L, int& port) {
  pushGlobalQuietly(L, "BotPort");
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    // A number, or a string that reads as one.
    const lua_Number n = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
    // The -1 given to anything that isn't a number fails the range test; 5347.5 fails the floor
    // test.
    if (n >= 1 && n <= 65535 && std::floor(n) == n) port = static_cast<int>(n);
    else ok = bad(L, "BotPort", "a whole number from 1 to 65535");
  }
  lua_pop(L, 1);
  return ok;
}

bool readFlag(lua_State* L, const char* name, bool& flag) {
  pushGlobalQuietly(L, name);
  bool ok = true;
  // Only real booleans count: by Lua's truth rule 0 and "false" would both switch the flag on.
  if (lua_isboolean(L, -1)) flag = lua_toboolean(L, -1);
  else if (!lua_isnil(L, -1)) ok = bad(L, name, "true or false");
  lua_pop(L, 1);
  return ok;
}

// A name the program writes into its answers: any string, mended into text
// that XML can carry, as all the script's text is.
bool readName(lua_State* L, const char* global, std::string& out) {
  pushGlobalQuietly(L, global);
  bool ok = true;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    out = xmlText(std::string_view(text, length));
  } else if (!lua_isnil(L, -1)) {
    ok = bad(L, global, "a string");
  }
  lua_pop(L, 1);
  return ok;
}

// BotHttp: a port (on 127.0.0.1), 'ADDRESS:PORT' or '[IPv6]:PORT', the
// address written as numbers.
bool readHttp(lua_State* L, Settings& s) {
  pushGlobalQuietly(L, "BotHttp");
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    const char* expected = "a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers)";
    std::string address = "127.0.0.1";
    std::string port;
    if (lua_type(L, -1) == LUA_TNUMBER) {
      // lua_tostring turns a number into a string in its stack slot. Working on a copy keeps the
      // original a number, so that a bad port is reported without quotes.
      lua_pushvalue(L, -1);
      port = lua_tostring(L, -1);
      lua_pop(L, 1);
    } else if (lua_type(L, -1) == LUA_TSTRING) {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      const std::string value(text, length);
      // The last colon separates the port, since an IPv6 address has colons itself: "[::1]:8080"
      // gives "[::1]" and "8080", and the brackets are then stripped. Without brackets, "::1:8080"
      // is tried as IPv4 and refused.
      const size_t colon = value.rfind(':');
      if (colon != std::string::npos) {
        address = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
          address = address.substr(1, address.size() - 2);
          unsigned char bytes[16];
          // An empty port marks the whole value as bad, as it fails the digit check below. Host
          // names end here too, because inet_pton takes only numeric addresses.
          if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) port.clear();
        } else {
          unsigned char bytes[4];
          if (inet_pton(AF_INET, address.c_str(), bytes) != 1) port.clear();
        }
      } else {
        port = value;
      }
    }
    // At most five digits keeps std::stol from overflowing or throwing; 99999 gets through here
    // and fails the range test.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long number = digits ? std::stol(port) : 0;
    if (number >= 1 && number <= 65535) {
      s.httpAddress = address;
      s.httpPort = static_cast<int>(number);
    } else {
      ok = bad(L, "BotHttp", expected);
    }
  }
  lua_pop(L, 1);
  pushGlobalQuietly(L, "BotHttpToken");
  if (lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) > 0) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    s.httpToken.assign(text, length);
  } else if (!lua_isnil(L, -1)) {
    ok = bad(L, "BotHttpToken", "a non-empty string");
  }
  lua_pop(L, 1);
  return ok;
}

// A positive number of seconds or MiB; `false` (where `none` allows it)
// for no limit.
bool readLimit(lua_State* L, const char* name, double& limit, bool none) {
  pushGlobalQuietly(L, name);
  bool ok = true;
  if (none && lua_isboolean(L, -1) && !lua_toboolean(L, -1)) {
    // Zero is how Settings stores "no limit". A script has to write false for it, as the number 0
    // is refused below.
    limit = 0;
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, -1);
    if (n > 0 && n < 1e9) limit = n;  // NaN fails too
    else ok = bad(L, name, none ? "a number > 0 or false" : "a number > 0");
  } else if (!lua_isnil(L, -1)) {
    ok = bad(L, name, none ? "a number > 0 or false" : "a number > 0");
  }
  lua_pop(L, 1);
  return ok;
}

// The names must match exactly, case included; a value that isn't a string is reported like an
// unknown name.
bool readLogLevel(lua_State* L, LogLevel& level) {
  pushGlobalQuietly(L, "BotLog");
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    const std::string value = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    if (value == "stanzas") level = LogLevel::Stanzas;
    else if (value == "events") level = LogLevel::Events;
    else if (value == "errors") level = LogLevel::Errors;
    else ok = bad(L, "BotLog", "'stanzas', 'events' or 'errors'");
  }
  lua_pop(L, 1);
  return ok;
}

// Unlike readLimit this accepts 0, which for BotRoomPing means no pings. NaN fails both
// comparisons and is reported.
bool readSeconds(lua_State* L, const char* name, double& seconds) {
  pushGlobalQuietly(L, name);
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    const lua_Number n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : -1;
    if (n >= 0 && n <= 1e9) seconds = n;
    else ok = bad(L, name, "a number of seconds from 0 to 1e9");
  }
  lua_pop(L, 1);
  return ok;
}

// BotStore: a path or a Redis address (a string without zero bytes), or
// false; BotStoreSync: 'normal' or 'full'.
bool readStore(lua_State* L, Settings& s) {
  pushGlobalQuietly(L, "BotStore");
  bool ok = true;
  size_t length = 0;
  const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
  if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
    s.storeOff = true;
  } else if (text && length > 0 && std::char_traits<char>::length(text) == length) {
    s.store = text;
  } else if (!lua_isnil(L, -1)) {
    ok = bad(L, "BotStore", "a path, a redis:// or redis+unix:// address, or false");
  }
  lua_pop(L, 1);
  pushGlobalQuietly(L, "BotStoreSync");
  const std::string sync = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
  // bad() stands before `&& ok` so that its line is printed even when BotStore was already bad.
  if (sync == "normal" || sync == "full") s.storeSyncFull = sync == "full";
  else if (!lua_isnil(L, -1)) ok = bad(L, "BotStoreSync", "'normal' or 'full'") && ok;
  lua_pop(L, 1);
  return ok;
}

// How many CA certificates the file holds, as the connection will load it;
// 0 when it cannot be read.
int caCertificates(const std::string& path) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return 0;
  // GnuTLS returns the number of certificates loaded, or a negative code on failure, so the caller
  // treats anything below 1 as unusable. These credentials serve only this check.
  const int count = gnutls_certificate_set_x509_trust_file(credentials, path.c_str(), GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  return count;
}

// BotServer as a Unix socket, and the TLS settings, which only mean
// something together with BotTLS.
bool readTransport(lua_State* L, Settings& s) {
  bool ok = true;
  const size_t prefix = sizeof kUnixServerPrefix - 1;
  // readText accepts any server text without blanks, so "unix:run/x.sock" gets this far and is
  // refused here for its relative path.
  if (s.server.compare(0, prefix, kUnixServerPrefix) == 0 && !isUnixServer(s.server)) {
    pushGlobalQuietly(L, "BotServer");
    ok = bad(L, "BotServer", "\"unix:\" and an absolute path of at most 107 bytes");
    lua_pop(L, 1);
  }
  // Must precede the checks of BotCA and BotTLSName, which depend on s.tls.
  ok = readFlag(L, "BotTLS", s.tls) && ok;
  pushGlobalQuietly(L, "BotCA");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING || lua_objlen(L, -1) == 0) {
      ok = bad(L, "BotCA", "the name of a file of PEM CA certificates");
    } else if (caCertificates(lua_tostring(L, -1)) <= 0) {
      ok = bad(L, "BotCA", "a readable file of PEM CA certificates");
    } else if (!s.tls) {
      std::puts("Bad BotCA: set, but BotTLS is not true");
      ok = false;
    } else {
      s.caFile = lua_tostring(L, -1);
    }
  }
  lua_pop(L, 1);
  pushGlobalQuietly(L, "BotTLSName");
  // readText pushes and pops its own copy of the global, so the value tested in the next branches
  // is still on top.
  if (!lua_isnil(L, -1) && !readText(L, "BotTLSName", s.tlsName, false)) {
    ok = false;
  } else if (!lua_isnil(L, -1) && !s.tls) {
    std::puts("Bad BotTLSName: set, but BotTLS is not true");
    ok = false;
  } else if (lua_isnil(L, -1) && s.tls && isUnixServer(s.server)) {
    // A socket path offers no host name to compare with the certificate, so the name has to be
    // given.
    ok = bad(L, "BotTLSName", "the name on the server's certificate (BotTLS over a Unix socket)");
  }
  lua_pop(L, 1);
  return ok;
}

// Carries the target and the outcome through the single pointer that the protected call passes on.
struct Reading {
  Settings* settings;
  SettingsRead result;
};

int readAll(lua_State* L) {
  auto* reading = static_cast<Reading*>(lua_touserdata(L, 1));
  Settings& s = *reading->settings;
  pushGlobalQuietly(L, "BotPass");
  // A number is accepted as the secret too and is stored as the text Lua makes of it.
  if (!lua_isstring(L, -1)) {
    reading->result = SettingsRead::NoSecret;
    return 0;
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  s.secret.assign(text, length);
  lua_pop(L, 1);

  // Every bad value gets its line, not only the first.
  bool ok = readText(L, "BotDomain", s.domain, true);
  // The reader stands left of `&& ok`; the other way round, the first bad value would keep the
  // later readers from running.
  ok = readText(L, "BotServer", s.server, false) && ok;
  ok = readPort(L, s.port) && ok;
  ok = readName(L, "BotName", s.name) && ok;
  ok = readName(L, "BotVersion", s.version) && ok;
  ok = readFlag(L, "BotReconnect", s.reconnect) && ok;
  ok = readHttp(L, s) && ok;
  ok = readLimit(L, "BotCallbackLimit", s.callbackLimit, true) && ok;
  ok = readLimit(L, "BotMemoryLimit", s.memoryLimit, false) && ok;
  ok = readLogLevel(L, s.log) && ok;
  ok = readSeconds(L, "BotRoomPing", s.roomPing) && ok;
  ok = readStore(L, s) && ok;
  ok = readTransport(L, s) && ok;
  reading->result = ok ? SettingsRead::Ok : SettingsRead::Bad;
  return 0;
}

}  // namespace

// Good values are stored even when the result is Bad, so `settings` may then be partly updated.
SettingsRead readSettings(lua_State* L, Settings& settings) {
  Reading reading{&settings, SettingsRead::NoSecret};
  ScriptCall call(L, nullptr);
  // Only memory running out makes the call fail; it counts as no secret.
  if (!call.guard([&] { call.run(readAll, &reading); })) return SettingsRead::NoSecret;
  return reading.result;
}
