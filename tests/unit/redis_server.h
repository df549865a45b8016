// A throwaway redis-server for the tests, on a Unix socket in a directory of
// its own, keeping nothing on disk. Started and stopped by its process id.
#pragma once

#include <string>

#include <sys/types.h>

class RedisServer {
 public:
  // Starts the server and waits (at most 10 s) until it says it is ready.
  // False when it did not come up.
  bool start();
  // Stops it by its process id and waits for it to end.
  void stop();
  ~RedisServer();

  const std::string& socket() const { return socket_; }
  std::string address() const { return "redis+unix://" + socket_; }

 private:
  pid_t pid_ = -1;
  int console_ = -1;
  std::string dir_;
  std::string socket_;
};
