# A burst of stanzas read at once: what the dispatchers answer is written
# together at the end of the piece, what the script sends itself is written
# at once, and both reach the wire and the console in the order of the sends.
import re

import pytest

from conftest import run

# 's' bodies make the script send a message of its own first; 'q' bodies get
# no reply; every body gets an echo otherwise.
SCRIPT = r"""BotPass = 'secret'
function onMessage(e)
  local kind = e.body:sub(1, 1)
  if kind == 's' then SendMessage('side@x', nil, 'side ' .. e.body:sub(1, 8)) end
  if kind ~= 'q' then return {body = 'echo ' .. e.body} end
end
"""

SYNC_IQ = "<iq type='get' id='mid-%d' from='a@b/c' to='bot.localhost'><ping xmlns='urn:xmpp:ping'/></iq>"


def burst(count, size):
    """The stanzas of one burst and what the bot sends for them, in order."""
    stanzas, expected = [], []
    for i in range(count):
        kind = "asqa"[i % 4]
        body = ("%s%04d" % (kind, i)).ljust(size, "x")
        stanzas.append("<message from='a@b/c' to='bot.localhost' type='chat'><body>%s</body></message>" % body)
        if kind == "s":
            expected.append("side " + body[:8])
        if kind != "q":
            expected.append("echo " + body)
        if i % 7 == 3:  # an IQ the program answers itself, among the messages
            stanzas.append(SYNC_IQ % i)
            expected.append("iq mid-%d" % i)
    return "".join(stanzas), expected


def what(element):
    if element.startswith("<iq"):
        return "iq " + re.search(r"id='([^']*)'", element).group(1)
    return re.search(r"<body>([^<]*)</body>", element).group(1)


@pytest.mark.parametrize("count,size", [
    (40, 10),     # one read, a few KiB of answers held
    (120, 5000),  # several reads, more answers than the bound on what is held
])
def test_answers_and_script_sends_keep_their_order(count, size):
    text, expected = burst(count, size)

    def conversation(c):
        c.send(text)  # one write: the bot reads it in as few pieces as it can
        c.sync()

    r = run(SCRIPT, conversation)
    assert r.error is None, r
    elements = [e for e in r.received if e.startswith(("<message", "<iq")) and "id='sync-" not in e]
    assert [what(e) for e in elements] == expected
    # The console logs each stanza sent, in the order it went out.
    logged = [line[len("Log: "):] for line in r.lines if line.startswith("Log: ")]
    outgoing = set(elements)
    assert [line for line in logged if line in outgoing] == elements
