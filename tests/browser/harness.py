"""Shared set-up of the browser tests: a private redis-server and the real service, each on a
free port and stopped by its process id, a small Redis client, and headless Chromium through
chromedriver with the console's console log, CSP violations and failed requests collected."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def browser_missing():
    """A reason to skip when the browser, its driver or the Selenium bindings are absent."""
    if not (os.path.exists(CHROMIUM) and os.access(CHROMIUM, os.X_OK)):
        return "chromium is not installed (apt-get install chromium)"
    if not (os.path.exists(CHROMEDRIVER) and os.access(CHROMEDRIVER, os.X_OK)):
        return "chromedriver is not installed (apt-get install chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return None


def skip_without_browser():
    why = browser_missing()
    if why:
        print("SKIPPED: " + why, flush=True)
        sys.exit(SKIP)


class Redis:
    """redis-server on a free port, with the keyspace notifications the service needs."""

    def __init__(self, workdir):
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--notify-keyspace-events", "KA", "--dir", workdir],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while time.time() < deadline and self.proc.poll() is None:
                try:
                    # Another process's server on the same port would answer too.
                    info = self.cmd("INFO", "server")
                    if "process_id:%d\r" % self.proc.pid in info:
                        return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("redis-server does not start")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def cmd(self, *args):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(encode(args))
            return Reader(s).reply()

    def pipe(self, commands):
        """Sends many commands in one write; returns the replies."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(b"".join(encode(c) for c in commands))
            r = Reader(s)
            return [r.reply() for _ in commands]


def encode(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        b = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


class Reader:
    def __init__(self, sock):
        self.f = sock.makefile("rb")

    def reply(self):
        line = self.f.readline()
        if not line:
            raise OSError("connection closed")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.f.read(n + 2)[:-2]
            try:
                return data.decode()
            except UnicodeDecodeError:
                return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise RuntimeError("bad reply %r" % line)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def read_json(path):
    return json.loads(read_file(path))


class Service:
    """The service binary on a free port, over `redis`, with its own state and files
    directories."""

    def __init__(self, binary, redis, workdir, extra_env=None):
        self.binary, self.redis, self.extra_env = binary, redis, extra_env
        self.files = os.path.join(workdir, "files")
        self.state = os.path.join(workdir, "state")
        os.makedirs(self.files, exist_ok=True)
        os.makedirs(self.state, exist_ok=True)
        self.log_path = os.path.join(workdir, "service.log")
        last = None
        for _ in range(3):
            last = self.start(free_port())
            if last is None:
                return
        raise RuntimeError("the service does not start:\n" + last)

    def start(self, port):
        """Starts the binary on `port`; None once it serves, else the end of its log."""
        self.port = port
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": os.environ.get("HOME", "/tmp"),
               "REDIS_PORT": str(self.redis.port), "ONDREL_HTTP_PORT": str(port),
               "ONDREL_PATH": self.state, "FILES_PATH": self.files,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"),
               "RCLONE_RC_PORT": str(free_port())}
        env.update(self.extra_env or {})
        self.log = open(self.log_path, "ab")
        mark = len(read_file(self.log_path))
        self.proc = subprocess.Popen([self.binary], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            if b"Ready and serving requests" in read_file(self.log_path)[mark:]:
                self.base = "http://127.0.0.1:%d" % port
                return None
            time.sleep(0.1)
        last = read_file(self.log_path).decode(errors="replace")[-2000:]
        self.stop()
        return last

    def restart(self):
        """Stops the service and starts it again on the same port, over the same Redis and
        directories."""
        self.stop()
        last = self.start(self.port)
        if last is not None:
            raise RuntimeError("the service does not start again:\n" + last)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        elif hasattr(self, "base"):
            # It ended before the test stopped it: its last words belong in the test's output.
            sys.stderr.write("the service exited with %s; its log ends with:\n%s\n" % (
                self.proc.returncode,
                read_file(self.log_path).decode(errors="replace")[-6000:]))
        self.log.close()

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers, body bytes) without following redirects."""
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers=headers or {})

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=60) as res:
                return res.status, res.headers, res.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data) if data else None


class Stack:
    """Redis and the service in a temporary directory; `close` stops both."""

    def __init__(self, binary, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="ondrel-browser-")
        self.redis = Redis(self.dir)
        try:
            self.service = Service(binary, self.redis, self.dir, extra_env)
        except Exception:
            self.redis.stop()
            raise

    def close(self):
        self.service.stop()
        self.redis.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# Runs before any script of every page: records CSP violations where the test can read them,
# and a marker that an injected script would set.
INIT_SCRIPT = """
window.__csp = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sample || ''));
});
"""


class BrowserTest(unittest.TestCase):
    """Tests that share one Stack and one browser; each test begins with an empty Redis."""
    binary = None  # the service binary, set by the calling file before harness.main()

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(cls.binary)
        cls.s = cls.stack.service
        cls.r = cls.stack.redis
        cls.d = start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        cls.stack.close()

    def setUp(self):
        self.r.cmd("FLUSHALL")


def start_browser(width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--disable-extensions", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--hide-scrollbars",
              "--window-size=%d,%d" % (width, height), "--lang=en-US",
              "--force-device-scale-factor=1"]:
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": INIT_SCRIPT})
    driver.set_window_size(width, height)
    return driver


def console_errors(driver):
    """The browser log's errors since the last call."""
    return [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def failed_requests(driver):
    """Resources of the page that answered 400 or more."""
    return driver.execute_script("""
      return performance.getEntriesByType('resource')
        .filter((e) => e.responseStatus >= 400)
        .map((e) => e.name + ' ' + e.responseStatus);
    """)


def open_page(driver, service, page):
    """Loads the console afresh at #/<page> (a new document, not a change of the hash)."""
    driver.get("about:blank")
    driver.get("%s/ui/#/%s" % (service.base, page))


def wait_for(driver, script, timeout=30, *args):
    """Polls a JavaScript expression (given as a function body returning a value) until it
    returns something true; returns that value or raises AssertionError."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = driver.execute_script(script, *args)
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError("timed out waiting for: " + script.strip()[:200])


def axe_path():
    return os.environ.get("ONDREL_AXE", "")


def run_axe(driver):
    """axe-core over the page; returns the serious and critical violations as texts."""
    path = axe_path()
    if not path or not os.path.exists(path):
        raise AssertionError("axe-core is not installed (npm ci in tests/browser)")
    driver.execute_script(open(path, encoding="utf-8").read())
    res = driver.execute_async_script("""
      const done = arguments[arguments.length - 1];
      axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations.map((v) =>
        ({id: v.id, impact: v.impact, help: v.help,
          nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' '))}))),
        (e) => done([{id: 'axe-error', impact: 'critical', help: String(e), nodes: []}]));
    """)
    return ["%s (%s): %s at %s" % (v["id"], v["impact"], v["help"], v["nodes"])
            for v in res if v["impact"] in ("serious", "critical")]


def main_text(driver):
    """The text of the page's main part, exactly as its nodes hold it."""
    return driver.execute_script("return document.getElementById('main').textContent")


def wait_main_text(driver, text, timeout=30):
    try:
        return wait_for(driver, "return document.getElementById('main').textContent"
                                ".includes(arguments[0])", timeout, text)
    except AssertionError:
        raise AssertionError("%r not shown; the page shows: %s" % (
            text, driver.execute_script("return document.getElementById('main').innerText")))


def button(driver, label, scope=None):
    """The first visible button whose text is `label`, inside the element `scope` (or the
    whole page)."""
    return wait_for(driver, """
      const [label, scope] = arguments;
      return [...(scope || document).querySelectorAll('button')].find((b) =>
        b.textContent.trim() === label && b.offsetParent !== null) || null;
    """, 30, label, scope)


def row_button(driver, row_text, label):
    """The button `label` in the table row that holds `row_text`, as the page shows it now
    (rows are drawn again on each refresh)."""
    return wait_for(driver, """
      const [text, label] = arguments;
      const row = [...document.querySelectorAll('main tr')].find((r) =>
        r.textContent.includes(text));
      return row && [...row.querySelectorAll('button')].find((b) =>
        b.textContent.trim() === label) || null;
    """, 30, row_text, label)


def click_in_row(driver, row_text, label):
    """Clicks the button `label` in the row that holds `row_text`, found and clicked in one step
    of the page (its tables are drawn again on each refresh)."""
    wait_for(driver, """
      const [text, label] = arguments;
      const row = [...document.querySelectorAll('main tr')].find((r) =>
        r.textContent.includes(text));
      const b = row && [...row.querySelectorAll('button')].find((x) =>
        x.textContent.trim() === label && !x.disabled);
      if (!b) return false;
      b.click();
      return true;
    """, 30, row_text, label)


def retry_stale(fn, attempts=5):
    """Runs `fn` again when a refresh of a table replaced the element it was working on."""
    from selenium.common.exceptions import StaleElementReferenceException
    for attempt in range(attempts):
        try:
            return fn()
        except StaleElementReferenceException:
            if attempt == attempts - 1:
                raise
    return None


def type_in_row(driver, row_text, label, value):
    """Types `value` into the control labelled `label` in the row that holds `row_text`."""
    retry_stale(lambda: set_value(driver, labelled(driver, label, row_of(driver, row_text)),
                                  value))


def row_of(driver, text, scope_selector="main"):
    """The table row whose text contains `text`."""
    return wait_for(driver, """
      const [text, sel] = arguments;
      return [...document.querySelector(sel).querySelectorAll('tr')].find((r) =>
        r.textContent.includes(text)) || null;
    """, 30, text, scope_selector)


def labelled(driver, label, scope=None):
    """The control of the visible label `label`."""
    return wait_for(driver, """
      const [label, scope] = arguments;
      const l = [...(scope || document).querySelectorAll('label')].find((x) =>
        x.textContent.trim() === label && x.offsetParent !== null);
      return l ? document.getElementById(l.htmlFor) : null;
    """, 30, label, scope)


def confirm(driver, expect_text=None):
    """Confirms the open confirmation dialog; checks that its text names `expect_text`."""
    wait_for(driver, "return document.getElementById('confirm').open")
    if expect_text is not None:
        text = driver.execute_script("return document.getElementById('confirm-text').textContent")
        assert expect_text in text, text
    driver.execute_script("document.getElementById('confirm-ok').click()")


def set_value(driver, el, value):
    """Types `value` into `el`, replacing what it holds."""
    el.clear()
    el.send_keys(value)


def main():
    """Runs the calling file's tests; exits 77 (ctest's "skipped") when every test skipped,
    1 on a failure, else 0."""
    import unittest
    prog = unittest.main(module="__main__", argv=sys.argv[:1], verbosity=2, exit=False)
    res = prog.result
    if not res.wasSuccessful():
        sys.exit(1)
    if res.testsRun and len(res.skipped) == res.testsRun:
        for _, why in res.skipped:
            print("SKIPPED: " + why, flush=True)
        sys.exit(SKIP)
    sys.exit(0)


def from_start(driver):
    """On the events page: follows the streams from their first entries."""
    from selenium.webdriver.support.ui import Select
    Select(labelled(driver, "Start")).select_by_value("beginning")
