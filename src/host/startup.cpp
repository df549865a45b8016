#include "host/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "connection/bot.h"
#include "script/script_text.h"

lua_State* L = nullptr;

int startUp() {
  // The console is a log of every stanza. Written to a file or a pipe, it
  // goes out in large blocks, so that writing it rarely holds up an answer
  // (it is written out whenever the bot waits); on a terminal it stays line
  // by line. A buffering the user chose with stdbuf is left as it is.
  if (!isatty(STDOUT_FILENO) && !std::getenv("_STDBUF_O")) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  L = luaL_newstate();
  if (!L) {
    std::puts("Unable to initialize Lua.");
    return 1;
  }
  luaL_openlibs(L);

  if (luaL_loadfile(L, "bot.lua") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    std::printf("Unable to load/run the bot file\n\t%s\n", errorText(L));
    return 1;
  }
  lua_settop(L, 0);  // whatever the main chunk returned
  std::puts("File loaded successfully.");

  // A write to a socket the server has closed must fail like any other write
  // and end the connection, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  Bot bot;  // serves the connection until it has ended
  std::fflush(stdout);
  return bot.exitStatus();
}
