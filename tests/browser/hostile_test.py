"""Hostile data on every page: hash ids, keys, values, paths and names holding markup, quotes,
control and invalid UTF-8 bytes and right-to-left text are shown as text and run nothing (a
marker that an injected script would set stays unset, and no CSP violation, console error or
stray request happens)."""
import json
import os
import sys
import time
import unittest

import harness
from harness import from_start
from harness import button, labelled, set_value, wait_main_text

SCRIPT = "<script>window.__pwned=1</script>"
IMG = '"><img src=x onerror="window.__pwned=1">'
QUOTES = "it's \"quoted\" & <b>bold</b>"
RTL = "\u202eevil.exe \u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"
TEXTS = [SCRIPT, IMG, QUOTES, RTL]
BINARY_BYTES = b"bin\x01\x02\x1b[31m\x7f\xc3\x28\xff"


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack(BINARY)
        cls.s = cls.stack.service
        r = cls.stack.redis
        cmds = []
        ids = [IMG, QUOTES, RTL, "h-script", "h-binary"]
        for i, h in enumerate(ids):
            cmds += [("SET", "file:%s/title" % h, TEXTS[i % len(TEXTS)]),
                     ("SET", "file:%s/fileName" % h, SCRIPT + ".mkv"),
                     ("SET", "file:%s/note" % h, IMG),
                     ("SADD", "file:__index__", h)]
        cmds += [("SET", b"file:h-binary/raw", BINARY_BYTES),
                 ("SET", "file:" + SCRIPT + "/title", SCRIPT),
                 ("SADD", "file:__index__", SCRIPT),
                 ("SET", "other:" + IMG, SCRIPT), ("SET", "other:" + RTL, QUOTES),
                 ("SET", b"other:" + BINARY_BYTES, BINARY_BYTES)]
        r.pipe(cmds)
        files = cls.s.files
        watched = os.path.join(files, "watch", IMG.replace("/", ""))
        os.makedirs(watched, exist_ok=True)
        with open(os.path.join(watched, RTL + ".mkv"), "wb") as f:
            f.write(b"v" * 100)
        cls.s.json("POST", "/api/watchers", {"path": os.path.join(files, SCRIPT.replace("/", "")),
                                             "enabled": False})
        cls.s.json("POST", "/api/watchers/scan-all")
        cls.s.json("POST", "/api/mounts", {"name": IMG, "type": "nfs", "nfsServer": SCRIPT,
                                           "nfsPath": QUOTES, "enabled": False})
        services = os.path.join(cls.s.state, "services")
        os.makedirs(services, exist_ok=True)
        with open(os.path.join(services, "hostile.json"), "w") as f:
            json.dump({"name": "hostile", "hostname": IMG, "baseUrl": SCRIPT,
                       "status": "running", "lastHeartbeat": time.strftime(
                           "%Y-%m-%dT%H:%M:%SZ", time.gmtime())}, f)
        cls.d = harness.start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        cls.stack.close()

    def assertSafe(self, expect=()):
        d = self.d
        time.sleep(0.3)
        self.assertIsNone(d.execute_script("return window.__pwned"), "an injected script ran")
        self.assertFalse(d.execute_script("return window.__csp"), "CSP violations")
        self.assertEqual(harness.console_errors(d), [])
        self.assertEqual(harness.failed_requests(d), [])
        self.assertEqual(d.execute_script("return document.querySelectorAll('main img, main "
                                          "script, main b').length"), 0, "markup from data")
        text = harness.main_text(d)
        for t in expect:
            self.assertIn(t, text)

    def test_records_list_search_and_editor(self):
        d = self.d
        harness.open_page(d, self.s, "records")
        wait_main_text(d, "of 6")
        self.assertSafe([IMG, QUOTES, RTL, SCRIPT, SCRIPT + ".mkv"])
        # The editor shows values in its fields exactly.
        button(d, IMG).click()
        wait_main_text(d, "Edit as JSON")
        note = harness.wait_for(d, "return document.querySelector('[aria-label=\"Value of note\"]')")
        self.assertEqual(note.get_attribute("value"), IMG)
        area = labelled(d, "The whole record as JSON")
        self.assertEqual(json.loads(area.get_attribute("value"))["fileName"], SCRIPT + ".mkv")
        self.assertSafe([IMG])
        # Search by text finds the record of the quotes and shows it literally.
        set_value(d, labelled(d, "Text"), "quoted")
        button(d, "Search").click()
        wait_main_text(d, "2 found")  # by hash id and by title
        self.assertSafe([QUOTES])
        # A record with bytes that are not UTF-8 opens without breaking the page.
        button(d, "h-binary").click()
        harness.wait_for(d, "return document.querySelector('[aria-label=\"Value of raw\"]')")
        self.assertSafe()

    def test_keys_tree_search_and_values(self):
        d = self.d
        harness.open_page(d, self.s, "keys")
        tree = harness.wait_for(d, "return document.querySelector('ul.tree li')")
        button(d, "other:").click()
        wait_main_text(d, "other:" + IMG)
        self.assertSafe(["other:" + IMG, "other:" + RTL])
        button(d, "other:" + IMG).click()
        view = harness.wait_for(d, "return document.querySelector('.keyview textarea')")
        harness.wait_for(d, "return arguments[0].value === arguments[1]", 10, view, SCRIPT)
        self.assertSafe()
        set_value(d, labelled(d, "Value contains"), "quoted")
        set_value(d, labelled(d, "In properties (comma-separated)"), "title")
        button(d, "Search values").click()
        wait_main_text(d, "found")
        self.assertSafe([QUOTES])
        del tree

    def test_watchers_mounts_events_and_instance(self):
        d = self.d
        for page, expect in [("watchers", [SCRIPT.replace("/", "")]),
                             ("mounts", [IMG, SCRIPT + ":" + QUOTES]),
                             ("instance", [IMG, SCRIPT])]:
            with self.subTest(page=page):
                harness.open_page(d, self.s, page)
                wait_main_text(d, expect[0])
                self.assertSafe(expect)
        harness.open_page(d, self.s, "events")
        from_start(d)
        wait_main_text(d, RTL + ".mkv", 60)
        self.assertSafe([IMG.replace("/", "") + "/" + RTL + ".mkv"])


if __name__ == "__main__":
    harness.skip_without_browser()
    BINARY = sys.argv[1]
    harness.main()
