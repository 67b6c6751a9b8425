"""The console's main actions in Chromium, each checked where it lands: in Redis, on disk or in
the service's answers."""
import json
import os
import subprocess
import sys
import time

import harness
from harness import from_start
from harness import (button, click_in_row, confirm, labelled, row_button, row_of, set_value,
                     wait_main_text)


class ActionsTest(harness.BrowserTest):

    def tearDown(self):
        self.assertFalse(self.d.execute_script("return window.__csp"), "CSP violations")

    def seed(self, n, prefix="act"):
        cmds = []
        for i in range(n):
            cmds += [("SET", "file:%s%d/title" % (prefix, i), "Title %d" % i),
                     ("SET", "file:%s%d/year" % (prefix, i), "2000"),
                     ("SADD", "file:__index__", "%s%d" % (prefix, i))]
        self.r.pipe(cmds)

    def test_record_edit_json_edit_batch_delete_and_clear(self):
        d = self.d
        self.seed(3)
        self.r.cmd("SET", "file:act1/year", "1999")
        harness.open_page(d, self.s, "records")
        # Search by property and value.
        from selenium.webdriver.support.ui import Select
        Select(labelled(d, "Search by")).select_by_value("property")
        set_value(d, labelled(d, "Property"), "year")
        set_value(d, labelled(d, "Value contains"), "200")
        button(d, "Search").click()
        wait_main_text(d, "2 found (searched 3 records")
        button(d, "act1").click()
        wait_main_text(d, "Edit as JSON")
        title = harness.wait_for(d, "return document.querySelector('[aria-label=\"Value of title\"]')")
        set_value(d, title, "Edited title")
        button(d, "Save", title.find_element("xpath", "./ancestor::tr")).click()
        harness.wait_for(d, "return document.getElementById('main').textContent.includes('Saved.')")
        self.assertEqual(self.r.cmd("GET", "file:act1/title"), "Edited title")

        # The whole record as JSON: invalid text is refused before anything is sent, and the
        # text typed stays.
        area = labelled(d, "The whole record as JSON")
        for text, error in [('{"title": 5}', 'The value of "title" must be a text.'),
                            ('{"title": "x",}', "Not valid JSON: "),
                            ('["title"]', "must be a JSON object"),
                            ('{"": "x"}', "A property name cannot be empty.")]:
            with self.subTest(text=text):
                set_value(d, area, text)
                button(d, "Validate and save").click()
                wait_main_text(d, error)
                self.assertEqual(area.get_attribute("value"), text)
                self.assertEqual(self.r.cmd("GET", "file:act1/title"), "Edited title")
                self.assertEqual(sorted(self.r.cmd("KEYS", "file:act1/*")),
                                 ["file:act1/title", "file:act1/year"])
        set_value(d, area, json.dumps({"title": "From JSON", "genre": "drama",
                                       "processingStatus": "done"}))
        button(d, "Validate and save").click()
        harness.wait_for(d, "return document.querySelector('[aria-label=\"Value of genre\"]')")
        self.assertEqual(self.r.cmd("GET", "file:act1/title"), "From JSON")
        self.assertEqual(self.r.cmd("GET", "file:act1/genre"), "drama")
        self.assertEqual(self.r.cmd("GET", "file:act1/processingStatus"), "done")
        self.assertIsNone(self.r.cmd("GET", "file:act1/year"))  # removed from the text

        # Batch: two ticked records get the property.
        for h in ("act0", "act2"):
            d.execute_script("arguments[0].click()",
                             harness.wait_for(d, "return document.querySelector("
                                                 "'[aria-label=\"Select ' + arguments[0] + '\"]')",
                                              30, h))
        form = harness.wait_for(d, "return document.querySelector('form[aria-label=\"Batch edit\"]')")
        set_value(d, labelled(d, "Property", form), "genre")
        set_value(d, labelled(d, "Value", form), "sf")
        button(d, "Apply to selected").click()
        wait_main_text(d, "2 of 2 records updated.")
        self.assertEqual(self.r.cmd("GET", "file:act0/genre"), "sf")
        self.assertEqual(self.r.cmd("GET", "file:act2/genre"), "sf")

        # Delete one record, then clear all behind a confirmation that names the count.
        button(d, "act2").click()
        button(d, "Delete this record").click()
        confirm(d, '"act2"')
        wait_main_text(d, "Deleted 3 keys of record act2.")
        self.assertEqual(self.r.cmd("SISMEMBER", "file:__index__", "act2"), 0)
        wait_main_text(d, "of 2")
        button(d, "Clear all metadata…").click()
        confirm(d, "all 2 records")
        wait_main_text(d, "Metadata cleared: 2 records deleted.")
        self.assertEqual(self.r.cmd("KEYS", "file:*"), [])

    def test_failed_request_shows_service_message_and_keeps_input(self):
        d = self.d
        harness.open_page(d, self.s, "watchers")
        form = harness.wait_for(d, "return document.querySelector('form[aria-label=\"New watcher\"]')")
        set_value(d, labelled(d, "Interval (ms)", form), "9000")
        set_value(d, labelled(d, "Directory", form), "")
        button(d, "Create watcher").click()
        wait_main_text(d, "400: path is required")
        self.assertEqual(labelled(d, "Interval (ms)", form).get_attribute("value"), "9000")

    def test_key_edit(self):
        d = self.d
        self.r.cmd("SET", "other:key:1", "old value")
        self.r.cmd("SADD", "other:set", "a")
        harness.open_page(d, self.s, "keys")
        set_value(d, labelled(d, "Name contains"), "other:")
        button(d, "Search names").click()
        button(d, "other:set").click()
        wait_main_text(d, "only string keys can be edited")
        self.assertIsNone(d.execute_script("return document.querySelector('.keyview textarea')"))
        button(d, "other:key:1").click()
        area = labelled(d, "Value", harness.wait_for(d, "return document.querySelector('.keyview')"))
        harness.wait_for(d, "return arguments[0].value === 'old value'", 30, area)
        set_value(d, area, "new value")
        button(d, "Save").click()
        wait_main_text(d, "Saved.")
        self.assertEqual(self.r.cmd("GET", "other:key:1"), "new value")

        # A raw edit whose index bookkeeping fails (the index key holds a string) is saved, and
        # the page says that the index was not updated, with the service's reason.
        self.r.cmd("SET", "file:__index__", "not a set")
        form = harness.wait_for(d, "return document.querySelector("
                                   "'form[aria-label=\"Write a string key\"]')")
        set_value(d, labelled(d, "Key", form), "file:raw1/title")
        set_value(d, labelled(d, "Value", form), "raw title")
        button(d, "Write key").click()
        wait_main_text(d, "Written, but the file index was not updated: ")
        self.assertIn("WRONGTYPE", harness.main_text(d))
        self.assertEqual(self.r.cmd("GET", "file:raw1/title"), "raw title")
        self.r.cmd("DEL", "file:__index__")

        # Tree: expanding a level loads it on demand.
        tree = harness.wait_for(d, "return document.querySelector('ul.tree')")
        button(d, "other:", tree).click()
        button(d, "other:key:", tree).click()
        self.assertTrue(button(d, "other:key:1", tree))

    def test_watcher_created_scanned_and_its_file_shown_as_event(self):
        d = self.d
        root = os.path.join(self.s.files, "shows")
        os.makedirs(root)
        with open(os.path.join(root, "pilot.mkv"), "wb") as f:
            f.write(b"m" * 4096)
        harness.open_page(d, self.s, "watchers")
        form = harness.wait_for(d, "return document.querySelector('form[aria-label=\"New watcher\"]')")
        set_value(d, labelled(d, "Directory", form), root)
        d.execute_script("arguments[0].click()", labelled(d, "Enabled", form))  # off
        button(d, "Create watcher").click()
        wait_main_text(d, "created for " + root)
        watchers = harness.read_json(os.path.join(self.s.state, "watchers.json"))
        self.assertIn(root, [w["path"] for w in watchers["watchers"]])
        click_in_row(d, root, "Scan now")
        wait_main_text(d, "Scan triggered: 1 files.")
        self.check_watcher_controls(root)

        harness.open_page(d, self.s, "events")
        from_start(d)
        harness.wait_for(d, """return [...document.querySelectorAll('#page-events tbody tr')]
          .some((r) => r.textContent.includes('shows/pilot.mkv') &&
                       r.textContent.includes('add'))""", 60)
        # The filter by path hides it, and clearing the filter shows it again.
        flt = labelled(d, "Path or key contains")
        set_value(d, flt, "nothing-like-this")
        harness.wait_for(d, "return !document.querySelector('#page-events tbody')"
                            ".textContent.includes('pilot.mkv')")
        set_value(d, flt, "pilot")
        harness.wait_for(d, "return document.querySelector('#page-events tbody')"
                            ".textContent.includes('pilot.mkv')")

    def check_watcher_controls(self, root):
        d = self.d
        stored = lambda: [w for w in harness.read_json(os.path.join(
            self.s.state, "watchers.json"))["watchers"] if w["path"] == root]
        harness.retry_stale(lambda: set_value(d, harness.wait_for(
            d, "return [...document.querySelectorAll('tr')].find((r) =>"
               " r.textContent.includes(arguments[0])).querySelector('input[type=number]')",
            30, root), "6000"))
        click_in_row(d, root, "Set")
        wait_main_text(d, "Interval is 6000 ms.")
        self.assertEqual(stored()[0]["intervalMs"], 6000)
        click_in_row(d, root, "Enable")
        row_button(d, root, "Disable")  # the row now offers the opposite
        self.assertTrue(stored()[0]["enabled"])
        click_in_row(d, root, "Reset…")
        confirm(d, root)
        wait_main_text(d, "Reset complete: 1 files.")
        click_in_row(d, root, "Delete…")
        confirm(d, root)
        harness.wait_for(d, "return !document.querySelector('#page-watchers tbody')"
                            ".textContent.includes(arguments[0])", 30, root)
        self.assertEqual(stored(), [])
        # The events of the watcher's file are in the stream: the events page shows them.
        self.assertGreaterEqual(len(self.r.cmd("XRANGE", "file:events", "-", "+")), 1)

    def test_mount_created_and_attached_state_shown(self):
        d = self.d
        harness.open_page(d, self.s, "mounts")
        form = harness.wait_for(d, "return document.querySelector('form[aria-label=\"New mount\"]')")
        set_value(d, labelled(d, "Name", form), "Scratch")
        set_value(d, labelled(d, "NFS server", form), "nas.local")
        set_value(d, labelled(d, "Exported path", form), "/export/scratch")
        button(d, "Create mount").click()
        wait_main_text(d, "Mount Scratch created at")
        stored = harness.read_json(os.path.join(self.s.state, "mounts", "mounts.json"))
        mount = [m for m in stored["mounts"] if m["name"] == "Scratch"][0]
        self.assertEqual(mount["nfsServer"], "nas.local")
        path = mount["mountPath"]
        self.assertIn("not attached", harness.retry_stale(lambda: row_of(d, "Scratch").text))
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        os.makedirs(path, exist_ok=True)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path])
        try:
            with open(os.path.join(path, "f.txt"), "w") as f:
                f.write("x")
            harness.wait_for(d, """return [...document.querySelectorAll('#page-mounts tbody tr')]
              .some((r) => r.textContent.includes('Scratch') &&
                           r.querySelector('.badge')?.textContent === 'attached')""", 30)
            click_in_row(d, "Scratch", "Scan now")
            wait_main_text(d, "scan triggered successfully: 1 files.")
            # A safe unmount shows its wait as progress; the tmpfs stays, so it ends in a
            # warning.
            harness.type_in_row(d, "Scratch", "Wait (ms)", "2000")
            click_in_row(d, "Scratch", "Safe unmount")
            harness.wait_for(d, "const p = document.querySelector('#page-mounts progress');"
                                "return p && !p.hidden && p.value > 0", 10)
            wait_main_text(d, "Unmount requested but mount may still be attached")
            click_in_row(d, "Scratch", "Mount")
            wait_main_text(d, "Mount requested")
            click_in_row(d, "Scratch", "Unmount")
            wait_main_text(d, "Unmount requested")
            stored = harness.read_json(os.path.join(self.s.state, "mounts", "mounts.json"))
            self.assertFalse([m for m in stored["mounts"]
                              if m["name"] == "Scratch"][0]["desiredMounted"])
        finally:
            subprocess.call(["umount", path])

    def test_stale_registration_marked(self):
        d = self.d
        services = os.path.join(self.s.state, "services")
        os.makedirs(services, exist_ok=True)
        old = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 120))
        with open(os.path.join(services, "elder.json"), "w") as f:
            json.dump({"name": "elder", "hostname": "h2", "baseUrl": "http://h2:1",
                       "status": "running", "lastHeartbeat": old}, f)
        harness.open_page(d, self.s, "instance")
        badge = "return [...document.querySelectorAll('main tbody tr')].find((r) => " \
                "r.querySelector('th')?.textContent === arguments[0])" \
                "?.querySelector('.badge')?.textContent"
        self.assertEqual(harness.wait_for(d, badge, 30, "elder"), "stale")
        self.assertEqual(harness.wait_for(d, badge, 30, "ondrel"), "running")


if __name__ == "__main__":
    harness.skip_without_browser()
    harness.BrowserTest.binary = sys.argv[1]
    harness.main()
