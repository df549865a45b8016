// A load generator that plays the XMPP server for one external component
// (XEP-0114) on loopback port 5347. It starts the bot under test, accepts its
// connection, checks the handshake digest, then sends chat messages with
// distinct bodies and matches each reply to its message by body.
//
//   loadgen --mode throughput --messages 200000 --window 64 -- CMD ARGS...
//   loadgen --mode latency --rate 2000 --seconds 10 -- CMD ARGS...
//   loadgen --mode soak --messages 1000000 --window 64 -- CMD ARGS...
//
// With --answer-iqs 1 it also answers every IQ get or set the bot sends with
// an empty result (its id, from where it went, to the bot), as a peer
// answers a ping: bench/iq_bot.lua asks one for every message and replies
// once the answer is in, so that each reply is one IQ round trip.
//
// With --tls-cert and --tls-key it serves Direct TLS (GnuTLS) on the port
// instead; with --unix PATH it listens on that Unix socket instead of the
// port.
//
// It prints one line of key=value pairs: replies, seconds, replies_per_s,
// p50_us, p99_us, max_us, peak_rss_kb, cpu_s, rss_early_kb, rss_end_kb and
// error. Every run is bounded by --timeout and always ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gloox/sha.h>
#include <gnutls/gnutls.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "throughput";
  long messages = 100000;
  int window = 64;
  int rate = 2000;
  double seconds = 10;
  double timeout = 120;
  long rssEarlyAt = 10000;
  long bodyBytes = 0;  // each body padded to about this size (0: just its number)
  bool answerIqs = false;
  std::string secret = "secret";
  std::string domain = "bot.localhost";
  std::string dir = ".";
  std::string output = "/dev/null";  // where the bot's console goes
  std::string tlsCert, tlsKey;         // Direct TLS with this certificate
  std::string unixPath;                // a Unix socket instead of port 5347
  std::vector<std::string> command;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: loadgen [--mode throughput|latency|soak] [--messages N] [--window N] [--rate N]\n"
               "               [--seconds S] [--timeout S] [--rss-early-at N] [--body-bytes N] [--secret S]\n"
               "               [--domain D] [--dir DIR] [--output FILE] [--answer-iqs 0|1]\n"
               "               [--tls-cert FILE --tls-key FILE] [--unix PATH] -- COMMAND ARGS...\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--mode") o.mode = v;
    else if (a == "--messages") o.messages = std::atol(v);
    else if (a == "--window") o.window = std::atoi(v);
    else if (a == "--rate") o.rate = std::atoi(v);
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--timeout") o.timeout = std::atof(v);
    else if (a == "--rss-early-at") o.rssEarlyAt = std::atol(v);
    else if (a == "--body-bytes") o.bodyBytes = std::atol(v);
    else if (a == "--secret") o.secret = v;
    else if (a == "--domain") o.domain = v;
    else if (a == "--dir") o.dir = v;
    else if (a == "--output") o.output = v;
    else if (a == "--answer-iqs") o.answerIqs = std::atoi(v) != 0;
    else if (a == "--tls-cert") o.tlsCert = v;
    else if (a == "--tls-key") o.tlsKey = v;
    else if (a == "--unix") o.unixPath = v;
    else usage();
  }
  for (; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.command.empty() || (o.mode != "throughput" && o.mode != "latency" && o.mode != "soak")) usage();
  return o;
}

long procStatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

int listenOnUnix(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s < 0 || path.size() >= sizeof a.sun_path) return -1;
  path.copy(a.sun_path, path.size());
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int listenOn(int family) {
  const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int ok;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5347);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5347);
    a.sin6_addr = in6addr_loopback;
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ok != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class Run {
 public:
  explicit Run(const Options& o) : o_(o), deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout))) {}

  int main() {
    int listeners[2] = {-1, -1};
    if (!o_.unixPath.empty()) listeners[0] = listenOnUnix(o_.unixPath);
    else listeners[0] = listenOn(AF_INET), listeners[1] = listenOn(AF_INET6);
    if (listeners[0] < 0 && listeners[1] < 0) return fail("cannot listen on port 5347");
    start();
    sock_ = acceptBot(listeners);
    for (int l : listeners)
      if (l >= 0) close(l);
    if (!o_.unixPath.empty()) unlink(o_.unixPath.c_str());
    if (sock_ < 0) return finish();
    const int on = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(sock_, F_SETFL, O_NONBLOCK);
    if ((o_.tlsCert.empty() || startTls()) && handshake()) {
      if (o_.mode == "latency") latency();
      else flood();
    }
    return finish();
  }

 private:
  int fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return 1;
  }

  bool late() { return Clock::now() > deadline_; }

  // The server's side of a TLS session on the accepted socket.
  bool startTls() {
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0 ||
        gnutls_certificate_set_x509_key_file(credentials_, o_.tlsCert.c_str(), o_.tlsKey.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0 ||
        gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0 || gnutls_set_default_priority(tls_) < 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
      return fail("cannot set up TLS"), false;
    }
    gnutls_transport_set_int(tls_, sock_);
    for (;;) {
      const int r = gnutls_handshake(tls_);
      if (r == 0) return true;
      if (gnutls_error_is_fatal(r)) return fail(std::string("TLS handshake: ") + gnutls_strerror(r)), false;
      pollfd p{sock_, short(gnutls_record_get_direction(tls_) ? POLLOUT : POLLIN), 0};
      if (late() || !botAlive()) return fail("no TLS handshake"), false;
      poll(&p, 1, 100);
    }
  }

  // read() and write(), through TLS when it is on; EAGAIN when nothing moves.
  ssize_t netRead(char* buf, size_t size) {
    if (!tls_) return read(sock_, buf, size);
    const ssize_t n = gnutls_record_recv(tls_, buf, size);
    if (n >= 0) return n;
    errno = n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED ? EAGAIN : EIO;
    return -1;
  }

  ssize_t netWrite(const char* data, size_t size) {
    if (!tls_) return write(sock_, data, size);
    const ssize_t n = gnutls_record_send(tls_, data, size);  // after EAGAIN, called again the same way
    if (n >= 0) return n;
    errno = n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED ? EAGAIN : EIO;
    return -1;
  }

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(o_.dir.c_str()) != 0) _exit(127);
      const int out = open(o_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
      std::vector<char*> args;
      for (const auto& a : o_.command) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }

  bool botAlive() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }

  int acceptBot(int* listeners) {
    while (!late()) {
      if (!botAlive()) {
        pid_ = -1;
        fail("the bot exited before it connected");
        return -1;
      }
      pollfd p[2];
      int n = 0;
      for (int i = 0; i < 2; ++i)
        if (listeners[i] >= 0) p[n++] = {listeners[i], POLLIN, 0};
      if (poll(p, n, 100) > 0) {
        for (int i = 0; i < n; ++i)
          if (p[i].revents & POLLIN) return accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    fail("the bot did not connect in time");
    return -1;
  }

  // Reads what is there (waiting up to `ms`); false when the stream ended.
  bool readSome(int ms) {
    pollfd p{sock_, POLLIN, 0};
    const bool held = tls_ && gnutls_record_check_pending(tls_) > 0;
    if (!held && poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    ssize_t n = netRead(buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) in_.append(buf, n);
    // A TLS record holds at most 16 KiB: take the others that are there too,
    // up to what one plain read takes.
    for (size_t taken = n > 0 ? n : 0; tls_ && n > 0 && taken < sizeof buf; taken += n) {
      n = netRead(buf, sizeof buf - taken);
      if (n == 0) return false;
      if (n > 0) in_.append(buf, n);
    }
    return true;
  }

  bool writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = netWrite(data.data() + done, data.size() - done);
      if (n > 0) {
        done += n;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!readSome(10) || late()) return fail("the bot stopped reading"), false;
        consumeReplies();
      } else {
        return fail("write failed"), false;
      }
    }
    return true;
  }

  bool waitFor(const char* text) {
    while (in_.find(text) == std::string::npos) {
      if (late() || !readSome(100)) return fail(std::string("no ") + text + " from the bot"), false;
    }
    return true;
  }

  bool handshake() {
    if (!waitFor("<stream:stream")) return false;
    const std::string id = "loadgen-1";
    if (!writeAll("<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
                  "xmlns:stream='http://etherx.jabber.org/streams' from='" + o_.domain + "' id='" + id + "'>"))
      return false;
    if (!waitFor("</handshake>")) return false;
    const size_t start = in_.find("<handshake>") + 11, end = in_.find("</handshake>");
    gloox::SHA sha;
    sha.feed(id + o_.secret);
    if (in_.substr(start, end - start) != sha.hex()) return fail("wrong handshake digest"), false;
    in_.erase(0, end + 12);
    return writeAll("<handshake/>");
  }

  // What follows the number in a body: a blank, then text up to the size asked.
  const std::string& padding() {
    if (padding_.empty() && o_.bodyBytes > 12) padding_ = " " + std::string(o_.bodyBytes - 12, 'p');
    return padding_;
  }

  std::string message(long n) {
    return "<message from='load@localhost/gen' to='" + o_.domain + "' type='chat' id='" + std::to_string(n) +
           "'><body>m" + std::to_string(n) + padding() + "</body></message>";
  }

  // The value of attribute `name` in the start tag `tag` ("" when none).
  static std::string attribute(const std::string& tag, const char* name) {
    for (const char quote : {'\'', '"'}) {
      const std::string key = std::string(" ") + name + "=" + quote;
      const size_t at = tag.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + key.size(), to = tag.find(quote, from);
      if (to != std::string::npos) return tag.substr(from, to - from);
    }
    return std::string();
  }

  // The answer to the IQ whose start tag is `tag`, when it is a request.
  void answerIq(const std::string& tag) {
    const std::string type = attribute(tag, "type");
    if (type != "get" && type != "set") return;
    ++iqs_;
    answers_ += "<iq type='result' id='" + attribute(tag, "id") + "' from='" + attribute(tag, "to") + "' to='" +
                attribute(tag, "from") + "'/>";
  }

  // Takes every complete reply body out of what has been read, and with
  // --answer-iqs every complete IQ, in the order they came.
  void consumeReplies() {
    size_t pos = 0;
    size_t keepFrom = std::string::npos;  // where an element not yet complete begins
    for (;;) {
      const size_t open = in_.find("<body>", pos);
      const size_t iq = o_.answerIqs ? in_.find("<iq ", pos) : std::string::npos;
      if (iq < open) {
        const size_t gt = in_.find('>', iq);
        size_t end = std::string::npos;
        if (gt != std::string::npos) end = in_[gt - 1] == '/' ? gt + 1 : in_.find("</iq>", gt);
        if (end == std::string::npos) {
          keepFrom = iq;
          break;
        }
        answerIq(in_.substr(iq, gt + 1 - iq));
        pos = in_[gt - 1] == '/' ? end : end + 5;
        continue;
      }
      if (open == std::string::npos) break;
      const size_t close = in_.find("</body>", open);
      if (close == std::string::npos) {
        keepFrom = open;
        break;
      }
      const char* body = in_.c_str() + open + 6;
      if (body[0] == 'm') {
        const long n = std::strtol(body + 1, nullptr, 10);
        if (std::string(body, close - open - 6) != "m" + std::to_string(n) + padding()) fail("a reply body was corrupted");
        onReply(n);
      }
      pos = close + 7;
    }
    // Drop what has been read through; without any reply in it, keep only a
    // tail that may hold the start of one.
    if (keepFrom != std::string::npos) in_.erase(0, keepFrom);
    else if (pos > 0) in_.erase(0, pos);
    else if (in_.size() > 64) in_.erase(0, in_.size() - 64);
  }

  void onReply(long n) {
    if (o_.mode == "soak" && n != nextExpected_) fail("reply " + std::to_string(n) + " came out of order");
    nextExpected_ = n + 1;
    ++replies_;
    if (replies_ == o_.rssEarlyAt) rssEarly_ = procStatusKb(pid_, "VmRSS");
    if (o_.mode == "latency" && n >= 0 && n < long(sentAt_.size())) {
      latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt_[n]).count());
    }
  }

  void flood() {
    const auto begin = Clock::now();
    long sent = 0;
    std::string batch;
    while (replies_ < o_.messages && error_.empty()) {
      batch.clear();
      batch.swap(answers_);
      while (sent < o_.messages && sent - replies_ < o_.window) batch += message(sent++);
      if (!batch.empty() && !writeAll(batch)) break;
      if (late()) {
        fail("timed out");
        break;
      }
      if (!readSome(1000)) {
        fail("the bot closed the connection");
        break;
      }
      consumeReplies();
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - begin).count();
  }

  void latency() {
    const long total = long(o_.rate * o_.seconds);
    sentAt_.resize(total);
    const auto begin = Clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / o_.rate);
    long sent = 0;
    while ((sent < total || replies_ < sent) && error_.empty()) {
      const auto now = Clock::now();
      while (sent < total && now >= begin + std::chrono::duration_cast<Clock::duration>(interval * double(sent))) {
        sentAt_[sent] = Clock::now();
        if (!writeAll(message(sent))) return;
        ++sent;
      }
      if (late()) {
        fail("timed out");
        break;
      }
      // Wait for a reply, or until the next message is due.
      int ms = 0;
      if (sent >= total) ms = 100;
      if (!readSome(ms)) {
        fail("the bot closed the connection");
        break;
      }
      consumeReplies();
      if (!answers_.empty()) {
        std::string answers;
        answers.swap(answers_);
        if (!writeAll(answers)) return;
      }
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - begin).count();
  }

  int finish() {
    long peak = -1, rssEnd = -1;
    double cpu = -1;
    if (pid_ > 0) {
      peak = procStatusKb(pid_, "VmHWM");
      rssEnd = procStatusKb(pid_, "VmRSS");
      cpu = cpuSeconds(pid_);
      if (sock_ >= 0) {
        fcntl(sock_, F_SETFL, 0);
        const char end[] = "</stream:stream>";
        if (netWrite(end, sizeof end - 1) < 0) {}
        if (tls_) gnutls_bye(tls_, GNUTLS_SHUT_WR);
        shutdown(sock_, SHUT_WR);
      }
      // A bot that does not leave by itself is stopped.
      for (int i = 0; i < 30 && botAlive(); ++i) usleep(50000);
      if (botAlive()) kill(pid_, SIGTERM);
      for (int i = 0; i < 40 && botAlive(); ++i) usleep(50000);
      if (botAlive()) kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (sock_ >= 0) close(sock_);
    if (tls_) gnutls_deinit(tls_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);

    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double q) {
      return latencies_.empty() ? -1.0 : latencies_[std::min(latencies_.size() - 1, size_t(q * latencies_.size()))];
    };
    if (o_.mode != "latency" && replies_ < o_.messages && error_.empty()) fail("not every message was answered");
    std::printf("replies=%ld seconds=%.3f replies_per_s=%.0f p50_us=%.0f p99_us=%.0f max_us=%.0f peak_rss_kb=%ld "
                "cpu_s=%.2f rss_early_kb=%ld rss_end_kb=%ld iqs_answered=%ld error=%s\n",
                replies_, elapsed_, elapsed_ > 0 ? replies_ / elapsed_ : 0.0, pct(0.5), pct(0.99),
                latencies_.empty() ? -1.0 : latencies_.back(), peak, cpu, rssEarly_, rssEnd, iqs_,
                error_.empty() ? "none" : ("\"" + error_ + "\"").c_str());
    return error_.empty() ? 0 : 1;
  }

  const Options& o_;
  const Clock::time_point deadline_;
  pid_t pid_ = -1;
  int status_ = 0;
  int sock_ = -1;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::string in_;
  std::string padding_;
  std::string answers_;  // IQ answers not yet written
  std::string error_;
  long replies_ = 0;
  long iqs_ = 0;
  long nextExpected_ = 0;
  long rssEarly_ = -1;
  double elapsed_ = 0;
  std::vector<Clock::time_point> sentAt_;
  std::vector<double> latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options options = parse(argc, argv);
  return Run(options).main();
}
