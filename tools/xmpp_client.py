"""A real XMPP client (slixmpp) driven one call at a time, for the demo and
the integration tests. Its event loop runs in a thread of its own; every
call waits a bounded time."""

import asyncio
import logging
import queue
import threading

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout

logging.getLogger("slixmpp").setLevel(logging.CRITICAL)


class Client:
    def __init__(self, jid, password, port, host="127.0.0.1", timeout=20):
        self.timeout = timeout
        self.messages = queue.Queue()
        self.presences = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._failed = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        asyncio.set_event_loop(self.loop)
        self.xmpp = slixmpp.ClientXMPP(jid, password)
        self.xmpp.register_plugin("xep_0030")
        self.xmpp.register_plugin("xep_0045")
        self.xmpp.register_plugin("xep_0092")
        self.xmpp.register_plugin("xep_0199")  # ping
        self.xmpp.register_plugin("xep_0202")  # entity time
        self.xmpp.register_plugin("xep_0184", {"auto_ack": False, "auto_request": False})  # receipts
        self.receipts = queue.Queue()
        self.xmpp.add_event_handler("session_start", self._session_start)
        self.xmpp.add_event_handler("failed_auth", self._failed_auth)
        self.xmpp.add_event_handler("message", self.messages.put)
        self.xmpp.add_event_handler("receipt_received", self.receipts.put)
        self.xmpp.add_event_handler("presence", self.presences.put)
        self.xmpp.add_event_handler("groupchat_presence", self.presences.put)
        self.xmpp.connect((host, port), disable_starttls=True, force_starttls=False, use_ssl=False)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise RuntimeError("the client did not log in as %s" % jid)
        if self._failed:
            raise RuntimeError(self._failed)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    async def _session_start(self, event):
        self.xmpp.send_presence()
        try:
            await self.xmpp.get_roster(timeout=self.timeout)
        except (IqError, IqTimeout):
            pass
        self._ready.set()

    def _failed_auth(self, event):
        self._failed = "authentication failed"
        self._ready.set()

    def _call(self, fn, *args, **kw):
        done = threading.Event()
        box = {}

        def run():
            try:
                box["value"] = fn(*args, **kw)
            except Exception as e:  # handed back to the caller's thread
                box["error"] = e
            done.set()

        self.loop.call_soon_threadsafe(run)
        done.wait(self.timeout)
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def _await(self, make):
        """Runs make() in the loop's thread and waits for what it returns."""
        async def run():
            return await make()
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(self.timeout + 5)

    # --- what a test does --------------------------------------------------

    def send_message(self, to, body, mtype="chat"):
        self._call(lambda: self.xmpp.send_message(mto=to, mbody=body, mtype=mtype))

    def send_presence(self, to=None, ptype=None):
        self._call(lambda: self.xmpp.send_presence(pto=to, ptype=ptype))

    def send_raw(self, xml):
        self._call(lambda: self.xmpp.send_raw(xml))

    def join(self, room, nick):
        self._call(lambda: self.xmpp.plugin["xep_0045"].join_muc(room, nick))

    def wait_message(self, predicate=lambda m: True, timeout=None):
        """The next received message that satisfies predicate (others are dropped)."""
        return self._wait(self.messages, predicate, timeout, "message")

    def wait_receipt(self, timeout=None):
        """The next delivery receipt (XEP-0184) received."""
        return self._wait(self.receipts, lambda m: True, timeout, "receipt")

    def wait_presence(self, predicate=lambda p: True, timeout=None):
        return self._wait(self.presences, predicate, timeout, "presence")

    def _wait(self, q, predicate, timeout, what):
        import time
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching %s arrived" % what)
            try:
                stanza = q.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(stanza):
                return stanza

    def disco_info(self, jid):
        return self._await(lambda: self.xmpp.plugin["xep_0030"].get_info(jid=jid, timeout=self.timeout))

    def version(self, jid):
        return self._await(lambda: self.xmpp.plugin["xep_0092"].get_version(jid, timeout=self.timeout))

    def ping(self, jid):
        """Pings jid (XEP-0199); returns the answer."""
        return self._await(lambda: self.xmpp.plugin["xep_0199"].send_ping(jid, timeout=self.timeout))

    def entity_time(self, jid):
        """Asks jid for its time (XEP-0202); returns the answer."""
        return self._await(lambda: self.xmpp.plugin["xep_0202"].get_entity_time(jid, timeout=self.timeout))

    def iq_get(self, to, payload_xml, kind="get"):
        """Sends an IQ get (or `kind`) with the given payload; returns the answer (result or error)."""
        async def ask():
            iq = self.xmpp.Iq()
            iq["type"] = kind
            iq["to"] = to
            iq.append(slixmpp.xmlstream.ET.fromstring(payload_xml))
            try:
                return await iq.send(timeout=self.timeout)
            except IqError as e:
                return e.iq
        return self._await(ask)

    def close(self):
        async def disconnect():
            try:
                await asyncio.wait_for(self.xmpp.disconnect(wait=0.5), 5)
            except Exception:
                pass
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        try:
            self._await(disconnect)
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)
