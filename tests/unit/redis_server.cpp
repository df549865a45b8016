/*
 * Runs redis-server as a child process on a Unix socket in a temporary directory, and learns from
 * its console, read through a pipe, when it is ready. start() reuses the directory on a later
 * call; stop() ends and reaps the child but leaves the directory, which the destructor removes
 * after stopping.
 */
#include "unit/redis_server.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

bool RedisServer::start() {
  if (dir_.empty()) {
    char pattern[] = "/tmp/componentbot-redis-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
    socket_ = dir_ + "/redis.sock";
  }
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(), "--unixsocketperm", "700",
           "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // With the parent's write end closed, read() returns 0 once the child is gone, so a failed exec
  // is noticed at once.
  close(out[1]);
  // Ready once it says so on its console.
  std::string console;
  bool ready = false;
  pollfd wait{out[0], POLLIN, 0};
  while (!ready && poll(&wait, 1, 10000) == 1) {
    char buffer[4096];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    // The text is gathered because the phrase may be split over two reads.
    console.append(buffer, static_cast<size_t>(got));
    ready = console.find("ready to accept connections") != std::string::npos;
  }
  console_ = out[0];  // kept open while it runs: it writes a line now and then
  if (!ready) stop();
  return ready;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  close(console_);
  console_ = -1;
}

RedisServer::~RedisServer() {
  stop();
  if (dir_.empty()) return;
  unlink(socket_.c_str());
  rmdir(dir_.c_str());
}
