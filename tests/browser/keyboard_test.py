"""A keyboard-only walk through each page's main action: Tab moves the focus (which is
visible), Enter and Space operate, Escape cancels a confirmation; the results are checked in
Redis and in the service's state."""
import os
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness


class KeyboardTest(harness.BrowserTest):
    def setUp(self):
        super().setUp()
        self.r.pipe([("SET", "file:kb%d/title" % i, "Keyboard %d" % i) for i in range(3)] +
                    [("SADD", "file:__index__", "kb%d" % i) for i in range(3)] +
                    [("SET", "other:key:%d" % i, "v") for i in range(3)])

    def keys(self, *keys):
        ActionChains(self.d).send_keys(*keys).perform()

    def tab_to(self, predicate, limit=200):
        """Presses Tab until the focused element satisfies the JavaScript `predicate` (an
        expression over `el`); fails after `limit` presses."""
        for _ in range(limit):
            self.keys(Keys.TAB)
            if self.d.execute_script("const el = document.activeElement; return !!(%s);" %
                                     predicate):
                return self.d.switch_to.active_element
        self.fail("Tab never reached: " + predicate)

    def focus_visible(self):
        style = self.d.execute_script(
            "const s = getComputedStyle(document.activeElement);"
            "return [s.outlineStyle, s.outlineWidth];")
        self.assertNotEqual(style[0], "none", "focus is not visible")

    def label_is(self, text):
        return "el.labels && el.labels[0] && el.labels[0].textContent.trim() === %r" % text

    def text_is(self, text):
        return "el.textContent.trim() === %r" % text

    def open(self, page):
        harness.open_page(self.d, self.s, page)
        harness.wait_for(self.d, "return document.getElementById('page-%s')" % page)
        self.d.execute_script("document.activeElement.blur(); document.body.focus()")

    def test_records_search_edit_and_guarded_clear(self):
        self.open("records")
        harness.wait_main_text(self.d, "of 3")
        self.tab_to(self.label_is("Text"))
        self.focus_visible()
        self.keys("Keyboard 1", Keys.ENTER)
        harness.wait_main_text(self.d, "1 found")
        self.tab_to(self.text_is("kb1"))
        self.focus_visible()
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return document.activeElement.id === 'editor-title'")
        self.tab_to("el.getAttribute('aria-label') === 'Value of title'")
        self.keys(Keys.END, " edited")
        self.tab_to(self.text_is("Save"))
        self.keys(Keys.ENTER)
        harness.wait_main_text(self.d, "Saved.")
        self.assertEqual(self.r.cmd("GET", "file:kb1/title"), "Keyboard 1 edited")

        # Clear all: Escape cancels, the confirmation's own button deletes.
        self.tab_to(self.text_is("Clear all metadata…"))
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return document.getElementById('confirm').open && "
                                 "document.activeElement.id === 'confirm-cancel'")
        self.keys(Keys.ESCAPE)
        harness.wait_for(self.d, "return !document.getElementById('confirm').open")
        self.assertEqual(self.r.cmd("SCARD", "file:__index__"), 3)
        self.assertEqual(self.d.switch_to.active_element.text, "Clear all metadata…")
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return document.getElementById('confirm').open")
        self.keys(Keys.TAB)
        self.assertEqual(self.d.switch_to.active_element.get_attribute("id"), "confirm-ok")
        self.keys(Keys.ENTER)
        harness.wait_main_text(self.d, "3 records deleted")
        self.assertEqual(self.r.cmd("SCARD", "file:__index__"), 0)

    def test_keys_tree_expand_and_edit(self):
        self.open("keys")
        harness.wait_for(self.d, "return document.querySelector('ul.tree li button')")
        self.tab_to(self.text_is("other:"))
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return document.activeElement.getAttribute('aria-expanded')"
                                 " === 'true'")
        self.tab_to(self.text_is("other:key:"), 1)  # the level below comes next
        self.keys(Keys.SPACE)
        harness.wait_for(self.d, "return document.activeElement.getAttribute('aria-expanded')"
                                 " === 'true'")
        self.tab_to(self.text_is("other:key:1"), 4)
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return document.activeElement.id === 'key-title'")
        harness.wait_for(self.d, "return document.querySelector('.keyview textarea')")
        self.tab_to(self.label_is("Value"))
        harness.wait_for(self.d, "return document.activeElement.value === 'v'")
        self.keys(Keys.END, "2")
        self.tab_to(self.text_is("Save"), 2)
        self.keys(Keys.ENTER)
        harness.wait_main_text(self.d, "Saved.")
        self.assertEqual(self.r.cmd("GET", "other:key:1"), "v2")

    def test_watcher_create_and_scan(self):
        root = os.path.join(self.s.files, "kbwatch")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "a.mkv"), "wb") as f:
            f.write(b"a")
        self.open("watchers")
        self.tab_to(self.label_is("Directory"))
        self.keys(root)
        self.tab_to(self.label_is("Enabled"), 3)
        self.keys(Keys.SPACE)  # created disabled
        self.keys(Keys.TAB, Keys.ENTER)
        harness.wait_main_text(self.d, "created for " + root)
        row = harness.row_of(self.d, root)
        self.d.execute_script("document.activeElement.blur()")
        self.tab_to("el.textContent.trim() === 'Scan now' && el.closest('tr') === arguments[0]"
                    .replace("arguments[0]", "[...document.querySelectorAll('tr')].find((r) =>"
                             " r.textContent.includes(%r))" % root))
        self.keys(Keys.ENTER)
        harness.wait_main_text(self.d, "Scan triggered: 1 files.")
        del row

    def test_mount_create_per_type(self):
        self.open("mounts")
        self.tab_to(self.label_is("Name"))
        self.keys("Share")
        self.keys(Keys.TAB)  # the type
        self.keys(Keys.ARROW_DOWN)  # SMB
        harness.wait_for(self.d, "return document.activeElement.value === 'smb'")
        self.tab_to(self.label_is("SMB server"), 3)
        self.keys("nas", Keys.TAB, "media", Keys.TAB, "joe", Keys.TAB, "secret", Keys.ENTER)
        harness.wait_main_text(self.d, "Mount Share created")
        stored = harness.read_json(os.path.join(self.s.state, "mounts", "mounts.json"))
        m = [x for x in stored["mounts"] if x["name"] == "Share"][0]
        self.assertEqual((m["type"], m["smbServer"], m["smbShare"], m["smbUsername"]),
                         ("smb", "nas", "media", "joe"))
        # The password is kept only in its obscured form.
        self.assertNotIn(b"secret", harness.read_file(os.path.join(self.s.state, "mounts",
                                                                   "mounts.json")))

    def test_events_pause_and_navigation(self):
        self.open("events")
        self.tab_to(self.text_is("Pause"))
        self.focus_visible()
        self.keys(Keys.SPACE)
        harness.wait_for(self.d, "return document.activeElement.getAttribute('aria-pressed')"
                                 " === 'true' && document.activeElement.textContent === 'Resume'")
        # The navigation bar by keyboard: the page changes and the focus starts at its heading.
        self.d.execute_script("document.activeElement.blur()")
        self.tab_to(self.text_is("Instance") + " && el.tagName === 'A'")
        self.focus_visible()
        self.keys(Keys.ENTER)
        harness.wait_for(self.d, "return location.hash === '#/instance' && "
                                 "document.activeElement.id === 'page-title'")
        harness.wait_main_text(self.d, "Registered services")


if __name__ == "__main__":
    harness.skip_without_browser()
    harness.BrowserTest.binary = sys.argv[1]
    harness.main()
