#!/usr/bin/env python3
"""The operator console's figures.

1. Bytes of a first visit: index.html and every file it loads (the style sheet, the icon, every
   script module), as sent without and with gzip, and what Chromium's Resource Timing reports
   for the whole first visit of the records page (the API answers included).
2. In headless Chromium against a library of RECORDS records (three properties each) and OTHER
   further keys, loaded with redis-cli --pipe: the time to a usable records page, to the next
   page, to expand a key-tree level, and to show a search result. Each is the median of RUNS
   runs (with the spread), read from the page's clock (performance.now, whose origin is the
   navigation start) and the Resource Timing of the API request behind it.

Usage: bench/console.py BINARY [RECORDS] [OTHER] [RUNS]
"""
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "browser"))
import harness  # noqa: E402


def first_visit_bytes(service):
    status, _, body = service.request("GET", "/ui/")
    html = body.decode()
    todo = ["/ui/" + p for p in re.findall(r'(?:src|href)="(assets/[^"]+)"', html)]
    seen = {"/ui/": (len(body), None)}
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        _, _, plain = service.request("GET", path)
        seen[path] = (len(plain), None)
        if path.endswith(".js"):
            base = path[:path.rindex("/") + 1]
            for rel in re.findall(r"from '(\.{1,2}/[^']+)'", plain.decode()):
                out = []
                for part in (base + rel).split("/"):
                    if part == "..":
                        out.pop()
                    elif part != ".":
                        out.append(part)
                todo.append("/".join(out))
    total_plain = total_gz = 0
    for path in seen:
        _, headers, packed = service.request("GET", path, headers={"Accept-Encoding": "gzip"})
        total_plain += seen[path][0]
        total_gz += len(packed)
    return len(seen), total_plain, total_gz


def load_library(redis, records, other):
    """Writes the library through redis-cli --pipe (RESP on its standard input)."""
    def gen():
        buf = []
        for i in range(records):
            h = "h%07d" % i
            buf.append(harness.encode(("SET", "file:%s/title" % h, "Film number %d" % i)))
            buf.append(harness.encode(("SET", "file:%s/year" % h, str(1950 + i % 70))))
            buf.append(harness.encode(("SET", "file:%s/fileName" % h, "film%d.mkv" % i)))
            buf.append(harness.encode(("SADD", "file:__index__", h)))
            if len(buf) >= 40000:
                yield b"".join(buf)
                buf = []
        for i in range(other):
            buf.append(harness.encode(("SET", "other:%d:key%d" % (i % 1000, i), "value %d" % i)))
            if len(buf) >= 40000:
                yield b"".join(buf)
                buf = []
        yield b"".join(buf)

    p = subprocess.Popen(["redis-cli", "-p", str(redis.port), "--pipe"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    for chunk in gen():
        p.stdin.write(chunk)
    p.stdin.close()
    out = p.stdout.read().decode()
    p.wait()
    return out.strip().splitlines()[-1] if out else ""


# Waits inside the page until `cond` holds, then answers performance.now() (ms since the
# navigation started) and the Resource Timing of the last request whose URL contains `api`.
WAIT = """
const [cond, api, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const check = new Function(cond);
const tick = () => {
  if (!check()) return setTimeout(tick, 5);
  const now = performance.now();
  const res = performance.getEntriesByType('resource').filter((e) => e.name.includes(api));
  const last = res[res.length - 1];
  done({now, start: last ? last.startTime : null, end: last ? last.responseEnd : null});
};
tick();
"""

# Clicks the element that `pick` returns, then waits as WAIT does; answers the times from the
# click.
CLICK = """
const [pick, cond, api, done] = [arguments[0], arguments[1], arguments[2],
                                 arguments[arguments.length - 1]];
performance.clearResourceTimings();
const el = new Function(pick)();
const t0 = performance.now();
el.click();
const check = new Function(cond);
const tick = () => {
  if (!check()) return setTimeout(tick, 5);
  const now = performance.now();
  const res = performance.getEntriesByType('resource').filter((e) => e.name.includes(api));
  const last = res[res.length - 1];
  done({shown: now - t0, request: last ? last.responseEnd - last.startTime : null});
};
tick();
"""


def summary(name, values):
    values = [v for v in values if v is not None]
    if not values:
        return "%-38s n/a" % name
    return "%-38s median %8.0f ms   (min %.0f, max %.0f, n=%d)" % (
        name, statistics.median(values), min(values), max(values), len(values))


def main():
    binary = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    other = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    print("machine: %d cores (shared with other work), %s" % (os.cpu_count(), os.uname().machine))

    stack = harness.Stack(binary)
    try:
        files, plain, gz = first_visit_bytes(stack.service)
        print("first visit, static files: %d files, %.1f KiB uncompressed, %.1f KiB gzip "
              "(goal < 150 KiB compressed)" % (files, plain / 1024, gz / 1024))
    finally:
        stack.close()

    # The library is loaded before the service starts, as a service restarted over an existing
    # library finds it; its start-up republish of every property is waited for.
    import tempfile
    work = tempfile.mkdtemp(prefix="ondrel-bench-console-")
    redis = harness.Redis(work)
    try:
        t = time.time()
        last = load_library(redis, records, other)
        print("library: %d records (%d keys) and %d other keys loaded in %.1f s (%s)" % (
            records, 3 * records + 1, other, time.time() - t, last))
        t = time.time()
        service = harness.Service(binary, redis, work)
        try:
            deadline = time.time() + 1800
            while b"Republished" not in harness.read_file(service.log_path):
                if time.time() > deadline:
                    raise RuntimeError("no start-up republish in 30 min")
                time.sleep(0.5)
            print("service ready and start-up republish done in %.1f s" % (time.time() - t))
            measure(service, runs)
        finally:
            service.stop()
    finally:
        redis.stop()


def measure(service, runs):
    d = harness.start_browser(1280, 900)
    try:
        # First visit's bytes as the browser counts them (the cache is off for the API).
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        harness.open_page(d, service, "records")
        d.execute_async_script(WAIT, "return /of \\d/.test(document.querySelector("
                                     "'#page-records .pageinfo')?.textContent || '')", "list")
        res = d.execute_script("""return performance.getEntriesByType('resource').concat(
            performance.getEntriesByType('navigation')).map((e) =>
            [e.name, e.transferSize, e.encodedBodySize, e.decodedBodySize])""")
        static = [r for r in res if "/ui/" in r[0]]
        print("first visit in Chromium: %d requests, static %.1f KiB on the wire "
              "(%.1f KiB decoded), all with the API answers %.1f KiB on the wire" % (
                  len(res), sum(r[1] for r in static) / 1024, sum(r[3] for r in static) / 1024,
                  sum(r[1] for r in res) / 1024))
        d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})

        usable, list_req, nxt, nxt_req, expand, expand_req = [], [], [], [], [], []
        expand_files, expand_files_req = [], []
        search_id, search_text, search_keys = [], [], []
        for _ in range(runs):
            harness.open_page(d, service, "records")
            r = d.execute_async_script(
                WAIT, "return /of \\d/.test(document.querySelector('#page-records "
                      ".pageinfo')?.textContent || '')", "/api/metadata/list")
            usable.append(r["now"])
            list_req.append(r["end"] - r["start"] if r["start"] is not None else None)
            r = d.execute_async_script(
                CLICK, "return [...document.querySelectorAll('#page-records button')]"
                       ".find((b) => b.textContent === 'Next')",
                "return /^Records 51/.test(document.querySelector('#page-records "
                ".pageinfo').textContent)", "/api/metadata/list")
            nxt.append(r["shown"])
            nxt_req.append(r["request"])

            set_search = """
              const f = document.querySelector('form[aria-label="Search records"]');
              f.querySelector('select').value = arguments[0];
              f.querySelector('select').dispatchEvent(new Event('change'));
              const input = [...f.querySelectorAll('input')].find((i) =>
                i.name === arguments[1]);
              input.value = arguments[2];
              const limit = [...f.querySelectorAll('input')].find((i) => i.type === 'number');
              limit.value = arguments[3];"""
            d.execute_script(set_search, "hashId", "hashId", "h0765432", "10")
            r = d.execute_async_script(
                CLICK, "return document.querySelector('form[aria-label=\"Search records\"] "
                       "button[type=submit]')",
                "return document.querySelector('#page-records .search-summary')", "search")
            search_id.append(r["shown"])
            d.execute_script("document.querySelector('#page-records .results').textContent=''")
            d.execute_script(set_search, "query", "query", "number 77", "10")
            r = d.execute_async_script(
                CLICK, "return document.querySelector('form[aria-label=\"Search records\"] "
                       "button[type=submit]')",
                "return document.querySelector('#page-records .search-summary')", "search")
            search_text.append(r["shown"])

            harness.open_page(d, service, "keys")
            d.execute_async_script(WAIT, "return [...document.querySelectorAll('ul.tree button')]"
                                         ".some((b) => b.textContent === 'other:')", "tree")
            r = d.execute_async_script(
                CLICK, "return [...document.querySelectorAll('ul.tree button')].find((b) => "
                       "b.textContent === 'other:')",
                "const b = [...document.querySelectorAll('ul.tree button')].find((x) => "
                "x.textContent === 'other:'); return b.getAttribute('aria-expanded') === 'true'",
                "tree")
            expand.append(r["shown"])
            expand_req.append(r["request"])
            r = d.execute_async_script(
                CLICK, "return [...document.querySelectorAll('ul.tree button')].find((b) => "
                       "b.textContent === 'file:')",
                "const b = [...document.querySelectorAll('ul.tree button')].find((x) => "
                "x.textContent === 'file:'); return b.getAttribute('aria-expanded') === 'true'",
                "tree")
            expand_files.append(r["shown"])
            expand_files_req.append(r["request"])
            d.execute_script("""
              const f = document.querySelector('form[aria-label="Search key names"]');
              f.querySelector('input').value = 'other:7:key77';""")
            r = d.execute_async_script(
                CLICK, "return document.querySelector('form[aria-label=\"Search key names\"] "
                       "button')",
                "return document.querySelector('#page-keys .search-summary')", "/api/kv/search")
            search_keys.append(r["shown"])

        print(summary("records page usable (from navigation)", usable))
        print(summary("  of which GET /api/metadata/list", list_req))
        print(summary("next page shown (from the click)", nxt))
        print(summary("  of which GET /api/metadata/list", nxt_req))
        print(summary("key-tree level expanded (other:)", expand))
        print(summary("  of which GET /api/kv/tree", expand_req))
        print(summary("key-tree level expanded (file:)", expand_files))
        print(summary("  of which GET /api/kv/tree", expand_files_req))
        print(summary("search result: by hash id", search_id))
        print(summary("search result: text 'number 77', 10", search_text))
        print(summary("search result: key names 'other:7:key77'", search_keys))
    finally:
        d.quit()


if __name__ == "__main__":
    main()
