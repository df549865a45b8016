# The process outlives what can go wrong around the script: finalizers that
# raise, memory that runs out, standard descriptors that are closed at start.
import shutil
import subprocess

import pytest

from conftest import BOT, run, sent

SANITIZED = "asan" in subprocess.run(["ldd", BOT], capture_output=True, text=True).stdout


@pytest.mark.skipif(SANITIZED or not shutil.which("prlimit"), reason="needs prlimit and a build without sanitizers")
def test_memory_running_out_in_a_script_function_is_the_scripts_memory_error():
    # A presence with a 150 MiB status under a 600 MB address-space limit: the
    # copies made to repair and write it do not fit.
    script = """BotPass = 'secret'
function onMessage(e)
  if e.body == 'big' then SendPresence('a@b', nil, string.rep('s', 150 * 1024 * 1024)) end
  return {body = 'still here'}
end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>big</body></message>")
        c.send("<message from='a@b'><body>again</body></message>")
        c.expect("still here")

    r = run(script, conversation, wrapper=("prlimit", "--as=600000000", "--"), timeout=60)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert "Error running function `onMessage': not enough memory" in r.stdout
    assert [s for s in sent(r) if "still here" in s], r


def test_closed_standard_descriptors_never_carry_the_console_into_the_stream():
    # More console than any buffer holds, so that it is written while connected.
    script = """BotPass = 'secret'
function onMessage(e)
  for i = 1, 5000 do print('console text <message/>') end
  return {body = e.body}
end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>hi</body></message>")
        c.expect("<body>hi</body>")

    r = run(script, conversation, wrapper=("sh", "-c", 'exec "$0" <&- >&- 2>&-'))
    assert r.error is None, r
    assert r.returncode == 0, r
    assert r.stdout == ""
    # Only the handshake, the reply and the answer to the sync reached the server.
    assert [e for e in r.received if not e.startswith(("<handshake", "<iq"))] == [
        "<message type='chat' to='a@b' from='bot.localhost'><body>hi</body></message>"]
