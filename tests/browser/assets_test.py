"""The console's files as the service serves them, over real sockets: the redirect, content
types, entity tags and 304, gzip with Vary, HEAD, cache rules, the security headers, and 404 and
405 for what is not there."""
import gzip
import re
import sys
import unittest

import harness


class AssetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack(BINARY)
        cls.s = cls.stack.service

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def index(self):
        status, headers, body = self.s.request("GET", "/ui/")
        self.assertEqual(status, 200)
        return headers, body.decode()

    def asset_paths(self):
        _, html = self.index()
        paths = re.findall(r'(?:src|href)="(assets/[0-9a-f]{16}/[^"]+)"', html)
        self.assertEqual(len(paths), 3, html)  # icon, style sheet, the script
        return ["/ui/" + p for p in paths]

    def test_redirect_keeps_query(self):
        for path, location in [("/ui", "/ui/"), ("/ui?x=1", "/ui/?x=1")]:
            with self.subTest(path=path):
                status, headers, body = self.s.request("GET", path)
                self.assertEqual(status, 301)
                self.assertEqual(headers["Location"], location)
                self.assertEqual(body, b"")

    def test_security_headers_on_every_answer(self):
        for path in ["/ui/", "/ui/index.html", "/ui/nope.js"] + self.asset_paths():
            with self.subTest(path=path):
                _, headers, _ = self.s.request("GET", path)
                csp = headers["Content-Security-Policy"]
                self.assertIn("script-src 'self'", csp)
                self.assertIn("style-src 'self'", csp)
                self.assertIn("default-src 'none'", csp)
                self.assertNotIn("unsafe", csp)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(headers["Referrer-Policy"], "no-referrer")

    def test_index_revalidates_and_names_no_other_host(self):
        headers, html = self.index()
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(headers["Cache-Control"], "no-cache")
        self.assertNotIn("<script>", html)  # no inline script
        self.assertNotIn("style=", html)
        self.assertIsNone(re.search(r'(?:src|href)="(?:https?:)?//', html))

    def test_assets_types_tags_and_caching(self):
        types = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
                 ".svg": "image/svg+xml"}
        for path in self.asset_paths():
            with self.subTest(path=path):
                status, headers, body = self.s.request("GET", path)
                self.assertEqual(status, 200)
                ext = path[path.rindex("."):]
                self.assertEqual(headers["Content-Type"], types[ext])
                self.assertIn("immutable", headers["Cache-Control"])
                self.assertRegex(headers["Etag"], r'^"[0-9a-f]{32}"$')
                self.assertEqual(int(headers["Content-Length"]), len(body))

    def test_every_module_the_script_imports_is_served(self):
        seen, todo = set(), [p for p in self.asset_paths() if p.endswith(".js")]
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            status, _, body = self.s.request("GET", path)
            self.assertEqual(status, 200, path)
            base = path[:path.rindex("/") + 1]
            for rel in re.findall(r"from '(\.{1,2}/[^']+)'", body.decode()):
                parts = (base + rel).split("/")
                out = []
                for p in parts:
                    if p == "..":
                        out.pop()
                    elif p != ".":
                        out.append(p)
                todo.append("/".join(out))
        self.assertGreaterEqual(len(seen), 9)

    def test_gzip_when_accepted(self):
        path = [p for p in self.asset_paths() if p.endswith(".js")][0]
        _, plain_h, plain = self.s.request("GET", path)
        cases = [("gzip, deflate, br", True), ("GZIP;q=0.5", True), ("gzip;q=0", False),
                 ("br", False), ("", False), ("*", True), ("identity, gzip;q=0.0", False)]
        for accept, packed in cases:
            with self.subTest(accept=accept):
                hdrs = {"Accept-Encoding": accept} if accept else {}
                status, headers, body = self.s.request("GET", path, headers=hdrs)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Vary"], "Accept-Encoding")
                if packed:
                    self.assertEqual(headers["Content-Encoding"], "gzip")
                    self.assertEqual(gzip.decompress(body), plain)
                    self.assertLess(len(body), len(plain))
                    self.assertNotEqual(headers["Etag"], plain_h["Etag"])
                else:
                    self.assertIsNone(headers["Content-Encoding"])
                    self.assertEqual(body, plain)

    def test_conditional_get_and_head(self):
        for enc in ["", "gzip"]:
            hdrs = {"Accept-Encoding": enc} if enc else {}
            for path in ["/ui/"] + self.asset_paths():
                with self.subTest(path=path, encoding=enc):
                    _, h1, body = self.s.request("GET", path, headers=hdrs)
                    tag = h1["Etag"]
                    for inm in [tag, "W/" + tag, '"other", ' + tag, "*"]:
                        status, h2, b2 = self.s.request(
                            "GET", path, headers={**hdrs, "If-None-Match": inm})
                        self.assertEqual(status, 304, inm)
                        self.assertEqual(b2, b"")
                        self.assertEqual(h2["Etag"], tag)
                    status, _, _ = self.s.request("GET", path,
                                                  headers={**hdrs, "If-None-Match": '"other"'})
                    self.assertEqual(status, 200)
                    status, h3, b3 = self.s.request("HEAD", path, headers=hdrs)
                    self.assertEqual(status, 200)
                    self.assertEqual(b3, b"")
                    self.assertEqual(int(h3["Content-Length"]), len(body))
                    self.assertEqual(h3["Etag"], tag)

    def test_unknown_paths_and_methods(self):
        version = self.asset_paths()[0].split("/")[3]
        for path in ["/ui/x", "/ui/assets/0000000000000000/app.js", "/ui/assets/%s/" % version,
                     "/ui/assets/%s/nope.js" % version]:
            with self.subTest(path=path):
                status, _, _ = self.s.request("GET", path)
                self.assertEqual(status, 404)
        status, headers, _ = self.s.request("POST", "/ui/", body=b"x")
        self.assertEqual(status, 405)
        self.assertIn("GET", headers["Allow"])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    harness.main()
