# One conversation that goes through every part of the program, run under
# valgrind's memcheck: no invalid read or write, no use of uninitialised
# memory, nothing definitely lost.
import os
import re

from conftest import run, sent

SCRIPT = r"""BotPass = 'secret'
function onConnect()
  JoinMUC('room@conference.localhost/bot')
  SendPresence('a@b', 'unavailable', 'st', 'bot.localhost/r')
  SendMessage('a@b', nil, 'caf\233 <&>', 'chat')
  SendMessage(nil); JoinMUC(); Sleep('x'); print(MemUsage())
end
count = 0
function onMessage(e)
  count = count + 1
  if count % 7 == 0 then error('seven') end
  if count % 11 == 0 then return {body = false} end
  if count % 13 == 0 then error({}) end
  return {body = e.body .. ' ' .. e.fromFull .. ' ' .. e.type}
end
function onPresence(e) if e.type == 'error' then error('bad') end SendPresence(e.fromFull) end
"""


def test_a_whole_conversation_is_clean_under_memcheck():
    def conversation(c):
        for i in range(200):
            c.send("<message from='a@b/r%d' type='chat'><body xml:lang='de'>x</body><body>%d</body></message>" % (i, i))
            if i % 10 == 0:
                c.send("<presence from='p@q/%d'%s/>" % (i, " type='error'" if i % 20 == 0 else ""))
                c.send("<message><x xmlns='jabber:x:delay'/></message><presence type='subscribe'/>")
                c.send("<iq type='get' id='v%d' from='u@h'><query xmlns='jabber:iq:version'/></iq>" % i)
        c.sync(timeout=120)
        c.close("malformed")

    r = run(SCRIPT, conversation, timeout=300,
            wrapper=["valgrind", "--error-exitcode=42",
                     "--suppressions=" + os.path.join(os.path.dirname(__file__), "valgrind.supp"), "--leak-check=full", "--errors-for-leak-kinds=definite",
                     "--show-leak-kinds=definite", "--track-origins=yes"])
    assert r.returncode == 0, r.stdout[-4000:]
    assert re.search(r"ERROR SUMMARY: 0 errors", r.stdout), r.stdout[-4000:]
    answered = [n for n in range(1, 201) if n % 7 and n % 11 and n % 13]
    assert len([s for s in sent(r) if "<message type='chat' to='a@b'" in s]) == len(answered)
    assert "Disconnected: Unknown error" in r.stdout
