// The benchmark's web service: a small HTTP server on 127.0.0.1 (libmicrohttpd)
// that answers every request with a short body after a fixed delay.
//
//   http_server [--delay-ms N] [--body-bytes N]
//
// It prints "port=N" once it listens and serves until its standard input
// closes, so that it never outlives the run that started it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

int delayMs = 0;
std::string body = "ok";

MHD_Result answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                  size_t* uploadSize, void** state) {
  if (*state == nullptr) {  // the first call: only the headers are in
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  if (*uploadSize) {  // a request body: taken and dropped
    *uploadSize = 0;
    return MHD_YES;
  }
  // Each connection has a thread of its own: the wait holds up no other.
  if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--delay-ms")) delayMs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--body-bytes")) body.assign(static_cast<size_t>(std::atol(argv[i + 1])), 'x');
    else {
      std::fprintf(stderr, "usage: http_server [--delay-ms N] [--body-bytes N]\n");
      return 2;
    }
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr,
                                        nullptr, answer, nullptr, MHD_OPTION_SOCK_ADDR, &address,
                                        MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
                                        MHD_OPTION_END);
  if (!daemon) {
    std::fprintf(stderr, "http_server: cannot listen\n");
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("port=%u\n", info ? info->port : 0);
  std::fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
