// The ceiling of the library componentbot is built on: an echo component on
// gloox alone, with no script engine and no console output. It answers every
// chat message with its body, the way gloox's documentation shows.
#include <gloox/component.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>

#include <csignal>

class Echo : public gloox::MessageHandler {
 public:
  explicit Echo(gloox::Component& component) : component_(component) {}
  void handleMessage(const gloox::Message& message, gloox::MessageSession*) override {
    if (message.subtype() != gloox::Message::Chat) return;
    gloox::Message reply(gloox::Message::Chat, message.from().bareJID(), message.body());
    reply.setFrom(message.to());
    component_.send(reply);
  }

 private:
  gloox::Component& component_;
};

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  gloox::Component component("jabber:component:accept", "localhost", "bot.localhost", "secret", 5347);
  Echo echo(component);
  component.registerMessageHandler(&echo);
  component.connect(true);
  return 0;
}
