# The echo bot on slixmpp's ComponentXMPP, as its documentation shows it.
import logging

import slixmpp

logging.disable(logging.CRITICAL)


class Echo(slixmpp.ComponentXMPP):
    def __init__(self):
        super().__init__("bot.localhost", "secret", "localhost", 5347)
        self.add_event_handler("message", self.message)

    def message(self, msg):
        if msg["type"] == "chat":
            msg.reply(msg["body"]).send()


echo = Echo()
echo.connect()
echo.process(forever=False)
