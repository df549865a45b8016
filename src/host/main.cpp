// componentbot: puts bot.lua on an XMPP network as an external component.
// Takes no arguments; everything comes from the script.
#include <cerrno>
#include <cstdio>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "host/startup.h"

int main() {
  // Standard input, output and error that are closed at start are opened on
  // /dev/null first: otherwise the connection's socket would take one of
  // their numbers and the console would be written into the stream.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) return 1;
  }
  try {
    return startUp();
  } catch (const std::bad_alloc&) {
    // Memory ran out outside the script: nothing sensible can go on.
    std::puts("Out of memory: the bot stops.");
    std::fflush(stdout);
    return 1;
  }
}
