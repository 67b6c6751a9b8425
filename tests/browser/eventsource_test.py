"""A browser's own EventSource on the service's event stream: the test drops the connection
(through a TCP proxy between Chromium and the service) and the browser reconnects by itself,
sending Last-Event-ID, and gets every metadata change made meanwhile exactly once, in the
stream's order."""
import socket
import sys
import threading
import time
import unittest

import harness


class Proxy:
    """Forwards TCP connections to the service; can cut those of the event stream."""

    def __init__(self, port):
        self.upstream = port
        self.lock = threading.Lock()
        self.conns = []  # (first request head, client socket, upstream socket)
        self.heads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.upstream))
            entry = [b"", c, u]
            with self.lock:
                self.conns.append(entry)
            threading.Thread(target=self.pump, args=(c, u, entry), daemon=True).start()
            threading.Thread(target=self.pump, args=(u, c, None), daemon=True).start()

    def pump(self, src, dst, entry):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if entry is not None:
                    entry[0] += data
                    with self.lock:
                        self.heads.append(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_streams(self):
        """Cuts every connection that carried a request of the event stream."""
        n = 0
        with self.lock:
            for head, c, u in self.conns:
                if b"/api/events/stream" in head:
                    for s in (c, u):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    n += 1
        return n

    def stream_requests(self):
        with self.lock:
            return [h for h in self.heads if h.startswith(b"GET /api/events/stream")]

    def close(self):
        self.sock.close()


COLLECT = """
window.__got = []; window.__opens = 0;
const es = new EventSource('/api/events/stream?streams=meta');
window.__es = es;
es.onopen = () => { window.__opens += 1; };
for (const t of ['set', 'del', 'reset']) {
  es.addEventListener(t, (e) => window.__got.push([e.lastEventId, e.type, e.data]));
}
"""


class EventSourceTest(unittest.TestCase):
    def setUp(self):
        self.stack = harness.Stack(BINARY)
        self.proxy = Proxy(self.stack.service.port)
        self.d = harness.start_browser()

    def tearDown(self):
        self.d.quit()
        self.proxy.close()
        self.stack.close()

    def keys_got(self):
        import json
        return [(i, t, json.loads(d).get("key")) for i, t, d in
                self.d.execute_script("return window.__got")]

    def test_drop_and_resume_by_last_event_id(self):
        d, r = self.d, self.stack.redis
        d.get("http://127.0.0.1:%d/ui/#/instance" % self.proxy.port)
        harness.wait_for(d, "return document.getElementById('page-instance')")
        d.execute_script(COLLECT)
        harness.wait_for(d, "return window.__opens === 1")
        for i in range(5):
            r.cmd("SET", "file:es%d/title" % i, "before %d" % i)
        harness.wait_for(d, "return window.__got.filter((e) => e[2].includes('file:es4/title'))"
                            ".length === 1")
        last_before = self.keys_got()[-1][0]

        self.assertEqual(self.proxy.drop_streams(), 1)
        harness.wait_for(d, "return window.__es.readyState === EventSource.CONNECTING || "
                            "window.__opens === 2", 10)
        for i in range(5, 10):
            r.cmd("SET", "file:es%d/title" % i, "during %d" % i)
        harness.wait_for(d, "return window.__opens === 2", 30)
        harness.wait_for(d, "return window.__got.some((e) => e[2].includes('file:es9/title'))",
                         30)
        time.sleep(0.5)

        # The browser sent the last id it had seen when it came back.
        resumed = self.proxy.stream_requests()[-1].decode()
        self.assertIn("last-event-id: " + last_before, resumed.lower())

        # Exactly the stream's entries from the first one received on, in order, no repeat.
        got = self.keys_got()
        first = got[0][0].split("meta-", 1)[1]
        entries = r.cmd("XRANGE", "meta:events", first, "+")
        want = []
        for entry_id, fields in entries:
            f = dict(zip(fields[::2], fields[1::2]))
            want.append(("meta-" + entry_id, f["type"], f["key"]))
        self.assertEqual(got, want)
        self.assertEqual(len({g[0] for g in got}), len(got))
        self.assertTrue(any(k == "file:es7/title" for _, _, k in got))


class StreamResetMarkerTest(unittest.TestCase):
    """The events page follows the stream live; a restart of the service empties and rebuilds
    the metadata stream, and the page marks the reset where it happened."""

    def setUp(self):
        self.stack = harness.Stack(BINARY)
        self.d = harness.start_browser()

    def tearDown(self):
        self.d.quit()
        self.stack.close()

    def test_restart_shows_reset_marker_then_rebuilt_stream(self):
        d, r = self.d, self.stack.redis
        harness.open_page(d, self.stack.service, "events")
        harness.wait_main_text(d, "Live: following")
        r.cmd("SET", "file:rs1/title", "before the restart")
        r.cmd("SADD", "file:__index__", "rs1")  # so that the restart announces it again
        harness.wait_main_text(d, "file:rs1/title")
        self.assertEqual(d.execute_script("return document.querySelectorAll("
                                          "'#page-events tr.marker').length"), 0)
        self.stack.service.restart()
        # The browser reconnects by itself; the stream it resumes no longer holds its last id.
        harness.wait_for(d, "return [...document.querySelectorAll('#page-events tr.marker')]"
                            ".some((m) => m.textContent.includes('The meta events start over'))",
                         60)
        # The rebuilt stream follows the marker: the record's property is announced again.
        harness.wait_for(d, """
          const rows = [...document.querySelectorAll('#page-events tbody tr')];
          const marker = rows.findIndex((m) => m.textContent.includes('The meta events'));
          return rows.slice(0, marker).some((row) => row.textContent.includes('file:rs1/title'));
        """, 60)
        self.assertFalse(d.execute_script("return window.__csp"))


class WithoutFileWatchingTest(unittest.TestCase):
    """Without file watching the service serves the metadata stream only: the events page
    follows it without an error, and asking for file events alone shows the service's reason."""

    def setUp(self):
        self.stack = harness.Stack(BINARY, {"ENABLE_FILE_WATCHER": "false"})
        self.d = harness.start_browser()

    def tearDown(self):
        self.d.quit()
        self.stack.close()

    def test_metadata_events_only(self):
        d = self.d
        harness.open_page(d, self.stack.service, "events")
        harness.wait_main_text(d, "Live: following every event stream the service serves.")
        self.stack.redis.cmd("SET", "file:nf1/title", "x")
        harness.wait_main_text(d, "file:nf1/title")
        self.assertEqual(harness.console_errors(d), [])
        d.execute_script("arguments[0].click()", harness.labelled(d, "Metadata events"))
        harness.wait_main_text(d, "stream file is not served: file watching is off")
        harness.wait_main_text(d, "Not connected.")


if __name__ == "__main__":
    harness.skip_without_browser()
    BINARY = sys.argv[1]
    harness.main()
