// The load generator's own ceiling: a component that does the least byte work
// there is. It performs the handshake, then for every <body>...</body> it reads
// writes one reply message, with no XML parsing at all. Not a real bot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gloox/sha.h>

int main() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5347);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string header =
      "<stream:stream xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams' "
      "to='bot.localhost'>";
  if (write(s, header.data(), header.size()) < 0) return 1;

  std::string in, out;
  char buf[65536];
  bool authed = false;
  for (;;) {
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) return 0;
    in.append(buf, n);
    if (!authed) {
      const size_t id = in.find("id='");
      if (id == std::string::npos || in.find('\'', id + 4) == std::string::npos) continue;
      gloox::SHA sha;
      sha.feed(in.substr(id + 4, in.find('\'', id + 4) - id - 4) + "secret");
      const std::string hs = "<handshake>" + sha.hex() + "</handshake>";
      if (write(s, hs.data(), hs.size()) < 0) return 1;
      in.clear();
      authed = true;
      continue;
    }
    size_t pos = 0;
    out.clear();
    for (;;) {
      const size_t open = in.find("<body>", pos);
      const size_t close = open == std::string::npos ? open : in.find("</body>", open);
      if (close == std::string::npos) break;
      out += "<message type='chat' to='load@localhost' from='bot.localhost'>";
      out.append(in, open, close + 7 - open);
      out += "</message>";
      pos = close + 7;
    }
    in.erase(0, pos);
    if (!out.empty() && write(s, out.data(), out.size()) < 0) return 1;
  }
}
