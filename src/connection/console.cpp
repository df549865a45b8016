#include "connection/console.h"

#include <cstdio>
#include <cstdlib>

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "script/call.h"
#include "script/console_lines.h"

namespace {

char buffer[1 << 16];
bool ownBuffer = false;

// systemd names the journal stream it gives a service as "DEVICE:INODE".
bool isJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  if (!stream || fstat(fd, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev && inode == st.st_ino;
}

}  // namespace

void setUpConsole() {
  // No buffer yet and not line by line: the C library's default, which no
  // one has changed.
  if (!isatty(STDOUT_FILENO) && !__flbf(stdout) && __fbufsize(stdout) == 0) {
    ownBuffer = std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) == 0;
  }
  const bool journal = isJournal(STDOUT_FILENO);
  setFlushBeforeCalls(journal);
  setJournalPriorities(journal);
}

void writeOutConsoleNow() {
  if (!ownBuffer) return;
  // The buffer is ours, so what it holds starts at its beginning.
  size_t left = __fpending(stdout);
  const char* from = buffer;
  while (left > 0 && left <= sizeof buffer) {
    const ssize_t written = write(STDOUT_FILENO, from, left);
    if (written <= 0) return;
    from += written;
    left -= static_cast<size_t>(written);
  }
}
