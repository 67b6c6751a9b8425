"""Every page of the console in headless Chromium, at a normal and a narrow width: it loads
with no console error, no failed request and no CSP violation, axe-core finds no serious or
critical violation, and a screenshot is written."""
import os
import sys
import time
import unittest

import harness

PAGES = ["records", "keys", "watchers", "mounts", "events", "instance"]
SIZES = [("normal", 1280, 900), ("narrow", 390, 844)]
# What each page shows once it has loaded its data.
READY = {
    "records": "return document.querySelector('#page-records .pageinfo')?.textContent"
               ".startsWith('Records')",
    "keys": "return document.querySelector('#page-keys .tree li') !== null",
    "watchers": "return document.querySelectorAll('#page-watchers tbody tr').length > 0",
    "mounts": "return document.querySelectorAll('#page-mounts tbody tr').length > 0",
    "events": "return /Live|polling/.test(document.querySelector('.stream-status')"
              "?.textContent || '')",
    "instance": "return document.querySelectorAll('#page-instance tbody tr').length > 0 && "
                "document.querySelectorAll('#page-instance dd').length > 10",
}


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack(BINARY)
        r = cls.stack.redis
        # A small library, so that the pages have rows to show.
        cmds = []
        for i in range(30):
            h = "rec%03d" % i
            cmds += [("SET", "file:%s/title" % h, "Film number %d" % i),
                     ("SET", "file:%s/year" % h, str(1990 + i)),
                     ("SET", "file:%s/fileName" % h, "film%d.mkv" % i),
                     ("SADD", "file:__index__", h)]
        cmds += [("SET", "other:key:%d" % i, "v%d" % i) for i in range(10)]
        r.pipe(cmds)
        os.makedirs(os.path.join(cls.stack.service.files, "watch"), exist_ok=True)
        with open(os.path.join(cls.stack.service.files, "watch", "a.mkv"), "wb") as f:
            f.write(b"x" * 1000)
        s = cls.stack.service
        s.json("POST", "/api/mounts", {"name": "NAS", "type": "nfs", "nfsServer": "nas",
                                       "nfsPath": "/export", "enabled": False})

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_every_page_at_both_widths(self):
        for label, width, height in SIZES:
            driver = harness.start_browser(width, height)
            try:
                for page in PAGES:
                    with self.subTest(page=page, size=label):
                        self.check_page(driver, page, label)
            finally:
                driver.quit()

    def check_page(self, driver, page, label):
        harness.open_page(driver, self.stack.service, page)
        harness.wait_for(driver, READY[page], 30)
        if page == "events":
            # From the start of the streams, so that the page shows the library's events.
            harness.from_start(driver)
            harness.wait_for(driver, "return document.querySelector('#page-events tbody .badge')",
                             30)
        time.sleep(0.5)  # late requests of the page
        self.assertFalse(driver.execute_script("return window.__csp"), "CSP violations")
        self.assertEqual(harness.console_errors(driver), [], "console errors")
        self.assertEqual(harness.failed_requests(driver), [], "failed requests")
        self.assertEqual(harness.run_axe(driver), [], "accessibility")
        shot = os.path.join(OUT, "%s-%s.png" % (page, label))
        # The whole page, not only the window.
        full = driver.execute_script("return document.documentElement.scrollHeight")
        w = driver.get_window_size()
        driver.set_window_size(w["width"], min(max(full + 100, w["height"]), 6000))
        driver.save_screenshot(shot)
        driver.set_window_size(w["width"], w["height"])


if __name__ == "__main__":
    harness.skip_without_browser()
    BINARY, OUT = sys.argv[1], sys.argv[2]
    os.makedirs(OUT, exist_ok=True)
    harness.main()
