// componentbot: puts bot.lua on an XMPP network as an external component.
// Everything comes from the script; the only arguments are --help and
// --version.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "host/startup.h"
#include "script/console_lines.h"

namespace {

const char kUsage[] = "Usage: componentbot [--help | --version]\n";

}  // namespace

int main(int argc, char** argv) {
  // Standard input, output and error that are closed at start are opened on
  // /dev/null first: otherwise the connection's socket would take one of
  // their numbers and the console would be written into the stream.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s\nRuns bot.lua from the current directory as an XMPP external component (XEP-0114).\n"
                "Everything else comes from the script: see man componentbot, and the guide in\n"
                "/usr/share/doc/componentbot/guide.md.\n",
                kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("componentbot %s\n", COMPONENTBOT_VERSION);
    return 0;
  }
  if (argc > 1) {
    std::fputs(kUsage, stdout);
    return 2;
  }
  try {
    return startUp();
  } catch (const std::bad_alloc&) {
    // Memory ran out outside the script: nothing sensible can go on.
    printLine(LineKind::Error, {"Out of memory: the bot stops."});
    std::fflush(stdout);
    return 1;
  }
}
