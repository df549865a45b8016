// The component's transport: a TCP connection, or one on a Unix socket, that
// lives in the bot's event loop. Connecting and writing never block, so that a stop can always end
// them: a connect that gets no answer is abandoned at once, and what a server
// that stopped reading has not taken waits in memory (reading is paused
// meanwhile, as a blocked write would pause it).
#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>
#include <systemd/sd-event.h>

#include <gloox/connectionbase.h>
#include <gloox/logsink.h>

class SocketConnection : public gloox::ConnectionBase {
 public:
  // `plainAddress`: the server is an address written plainly (IPv6), which
  // the log names in the words it always used for it.
  SocketConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log, sd_event* loop,
                   const std::string& server, int port, bool plainAddress);
  ~SocketConnection() override;

  // Starts connecting. A failure is reported to the handler, at once or
  // later from the loop.
  gloox::ConnectionError connect() override;
  // Reads what the socket holds now, without waiting.
  gloox::ConnectionError recv(int timeout) override;
  // Writes at once what the socket takes; the rest waits for the loop.
  bool send(const std::string& data) override;
  gloox::ConnectionError receive() override { return gloox::ConnNotConnected; }
  // Closes the socket; the handler is not told.
  void disconnect() override;
  void getStatistics(long int& totalIn, long int& totalOut) override;
  gloox::ConnectionBase* newInstance() const override;

  // While output is held, what is sent waits in memory (up to a bound) and
  // goes out in one write when it is released. A failed write is reported
  // then.
  void holdOutput() { holding_ = m_state == gloox::StateConnected; }
  void releaseOutput();
  bool holdingOutput() const { return holding_; }

  int socket() const { return fd_; }
  // The server is "unix:/PATH", a Unix socket.
  bool isUnix() const { return unix_; }
  size_t pendingOutput() const { return output_.size() - written_; }
  // True when the last read took less than it could: the socket held no
  // more just then.
  bool lastReadWasShort() const { return lastReadShort_; }

 private:
  static int onEvent(sd_event_source* source, int fd, uint32_t events, void* self);
  void tryNextAddress();
  void logFailedAddress(int error);
  void connected();
  void fail(gloox::ConnectionError error);
  void readInput();
  bool writeOutput();
  void watch(uint32_t events);

  const gloox::LogSink& log_;
  sd_event* loop_;
  sd_event_source* source_ = nullptr;
  bool plainAddress_;
  bool unix_;
  int fd_ = -1;
  struct Address {
    sockaddr_storage address;
    socklen_t length;
  };
  std::vector<Address> addresses_;
  size_t nextAddress_ = 0;
  std::string input_;   // the last read, kept for its capacity
  std::string output_;
  size_t written_ = 0;
  bool holding_ = false;
  bool lastReadShort_ = true;
  long int totalIn_ = 0;
  long int totalOut_ = 0;
};
