#include "host/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>

#include "connection/bot.h"
#include "connection/console.h"
#include "script/clock.h"
#include "script/script_text.h"
#include "script/state.h"
#include "script/console_lines.h"

namespace {

// For tests only: COMPONENTBOT_TEST_CLOCK names an inherited socket through
// which the test kit moves a virtual clock. Returns its number, -1 when the
// setting is not there, -2 when it is bad (reported).
int testClock() {
  const char* setting = std::getenv("COMPONENTBOT_TEST_CLOCK");
  if (!setting) return -1;
  char* end = nullptr;
  const long fd = std::strtol(setting, &end, 10);
  struct stat st;
  if (end == setting || *end != '\0' || fd < 0 || fd > 65535 || fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    printLine(LineKind::Error,
              {"Bad COMPONENTBOT_TEST_CLOCK: the number of an open socket expected, got \"", setting, "\""});
    return -2;
  }
  useVirtualClock();
  return static_cast<int>(fd);
}

}  // namespace

int startUp() {
  setUpConsole();
  const int clockFd = testClock();
  if (clockFd == -2) return 1;

  L = newScriptState();
  if (!L) {
    printLine(LineKind::Error, {"Unable to initialize Lua."});
    return 1;
  }
  if (luaL_loadfile(L, "bot.lua") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    printLine(LineKind::Error, {"Unable to load/run the bot file\n\t", errorText(L)});
    return 1;
  }
  lua_settop(L, 0);  // whatever the main chunk returned
  printLine(LineKind::Connection, {"File loaded successfully."});

  // A write to a socket the server has closed must fail like any other write
  // and end the connection, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  Bot bot(clockFd);  // serves the connection until it has ended
  std::fflush(stdout);
  return bot.exitStatus();
}
