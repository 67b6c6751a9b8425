#!/usr/bin/env python3
"""Mutated HTTP requests over raw sockets against a running service.

Each request starts from one of a set of valid requests (every route family, JSON bodies,
WebDAV methods) and is mutated: request line, method, path and escapes, header names, values,
duplicates and size, framing (Content-Length, Transfer-Encoding, chunk sizes, extensions,
trailers), pipelining, truncation and random byte flips, and the JSON body (nesting, strings,
numbers, invalid UTF-8). At the end, JSON nested to the reader's depth limit (and one past it)
goes to every JSON endpoint. Prints counts of requests, statuses and connection outcomes.

Usage: bench/http_fuzz.py <port> [seconds] [--workers N] [--seed S] [--depth D]
"""
import argparse
import json
import random
import socket
import threading
import time
from collections import Counter

JSON_ENDPOINTS = [
    ("PUT", "/meta/fz{n}"),
    ("PATCH", "/meta/fz{n}"),
    ("POST", "/api/metadata/search"),
    ("POST", "/api/metadata/batch"),
    ("POST", "/api/metadata/clear"),
    ("PUT", "/api/metadata/fz{n}"),
    ("PUT", "/api/metadata/fz{n}/property"),
    ("PUT", "/api/kv/value"),
    ("POST", "/file/cid"),
    ("POST", "/api/watchers"),
    ("PUT", "/api/watchers/nosuch"),
    ("POST", "/api/mounts"),
    ("PUT", "/api/mounts/nosuch"),
    ("PATCH", "/api/mounts/nosuch"),
    ("PUT", "/meta/fz{n}/key"),
    ("POST", "/meta/fz{n}/_add/tags"),
]

PLAIN = [
    ("GET", "/health"), ("GET", "/status"), ("GET", "/leader"), ("GET", "/urls"),
    ("GET", "/meta/fz{n}"), ("DELETE", "/meta/fz{n}"), ("GET", "/meta"),
    ("GET", "/meta/fz{n}/key"), ("DELETE", "/meta/fz{n}/key"), ("GET", "/data/fz{n}/path"),
    ("HEAD", "/data/fz{n}"), ("GET", "/api/metadata/hash-ids"), ("GET", "/api/metadata/list"),
    ("GET", "/api/metadata/fz{n}"), ("DELETE", "/api/metadata/fz{n}"), ("GET", "/api/kv/info"),
    ("GET", "/api/kv/keys?pattern=*&count=10"), ("GET", "/api/kv/tree?prefix=file:"),
    ("GET", "/api/kv/search?q=a"), ("GET", "/api/kv/find?field=a&value=b"),
    ("GET", "/api/kv/value?key=file:fz{n}/key"), ("GET", "/api/kv/key/file:fz{n}"),
    ("GET", "/file/bafkqaaa"), ("GET", "/services"), ("GET", "/services/cleanup/stats"),
    ("GET", "/services/x"), ("GET", "/api/events/poll?since=0&limit=5"),
    ("GET", "/api/scan/status"), ("GET", "/api/watchers"), ("GET", "/api/mounts"),
    ("OPTIONS", "*"), ("OPTIONS", "/webdav/"), ("GET", "/webdav/"),
    ("PROPFIND", "/webdav/"), ("PUT", "/webdav/fz{n}.txt"), ("GET", "/webdav/fz{n}.txt"),
    ("MKCOL", "/webdav/d{n}"), ("DELETE", "/webdav/fz{n}.txt"),
    ("LOCK", "/webdav/fz{n}.txt"), ("PROPPATCH", "/webdav/fz{n}.txt"), ("GET", "/ui/"),
]

METHODS = ["GET", "PUT", "POST", "DELETE", "PATCH", "HEAD", "OPTIONS", "PROPFIND", "MKCOL",
           "COPY", "MOVE", "LOCK", "UNLOCK", "PROPPATCH", "TRACE", "CONNECT", "get", "G\x00T",
           "X" * 300, ""]
PATH_BITS = ["/", "//", "/./", "/../", "%2e%2e", "%2F", "%00", "%zz", "%", "%4", "?", "#", ";",
             "\xff", "\x7f", " ", "\t", "*", "a" * 5000, "%C3%A9", "\u00e9".encode().decode(),
             "{x}", "..", "."]
HEADERS = ["Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Range",
           "If-Match", "If-None-Match", "If-Modified-Since", "Destination", "Overwrite", "Depth",
           "Timeout", "If", "Lock-Token", "Content-Type", "Origin", "X-Fuzz"]
VALUES = ["", " ", "0", "-1", "1", "18446744073709551616", "chunked", "gzip, chunked",
          "chunked, gzip", "identity", "close", "keep-alive", "100-continue", "bytes=0-",
          "bytes=-1", "bytes=5-1,0-0", "*", "\"x\"", "W/\"x\"", "Sun, 06 Nov 1994 08:49:37 GMT",
          "http://x/webdav/b", "T", "F", "infinity", "Infinite", "Second-1",
          "(<opaquelocktoken:x>)", "<x>", "a\x01b", "\xff\xfe", "x" * 70000]


def deep(depth, kind):
    if kind == 0:
        return "[" * depth + "]" * depth
    if kind == 1:
        return '{"a":' * depth + "1" + "}" * depth
    return '{"value":' + "[{" * (depth // 2) + "}]" * (depth // 2) + "}"


def json_body(rnd, n):
    pick = rnd.randrange(12)
    if pick == 0:
        return deep(rnd.choice([10, 100, 1000, 5000]), rnd.randrange(3))
    if pick == 1:
        return '{"a":"' + "\\ud800" * rnd.randrange(1, 50) + '"}'
    if pick == 2:
        return '{"a":"\xff\xfe\xc3"}'
    if pick == 3:
        return '{"a":1e999999,"b":-0,"c":123456789012345678901234567890}'
    if pick == 4:
        return '{"path":"../../../etc/passwd","updates":{"x":"y"},"hashIds":["a"]}'
    if pick == 5:
        return "{" + ",".join(f'"k{i}":"{"v" * rnd.randrange(100)}"' for i in range(200)) + "}"
    if pick == 6:
        return '{"a":"b"} garbage'
    if pick == 7:
        return ""
    if pick == 8:
        return json.dumps({"path": f"fz{n}.bin", "updates": {f"k{n}": "v"}, "query": "a",
                           "key": f"file:fz{n}/key", "value": "x", "hashIds": [f"fz{n}"],
                           "intervalMs": 1000, "enabled": False, "name": f"m{n}",
                           "remotePath": "r:", "mountPoint": f"/tmp/none{n}"})
    if pick == 9:
        return '{"a":[1,2,{"b":null}],"PATH":true,"Path":"x"}'
    if pick == 10:
        return "[" * 10001 + "]" * 10001
    return '{"value":"' + "x" * rnd.randrange(1, 1 << 16) + '"}'


def chunked(rnd, body):
    out = b""
    data = body
    while data:
        k = rnd.randrange(1, max(2, len(data) + 1))
        part, data = data[:k], data[k:]
        size = format(len(part), "x")
        m = rnd.randrange(10)
        if m == 0:
            size = size.upper() + ";ext=1"
        elif m == 1:
            size = "zz"
        elif m == 2:
            size = format(len(part) + 3, "x")
        elif m == 3:
            size = "ffffffffffffffffff"
        out += size.encode() + b"\r\n" + part + b"\r\n"
    trailer = rnd.choice([b"", b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n",
                          b"X: y\r\n", b"bad trailer\r\n", b"X: " + b"t" * 5000 + b"\r\n"])
    return out + b"0\r\n" + trailer + b"\r\n"


def build(rnd, n):
    if rnd.random() < 0.45:
        method, path = rnd.choice(JSON_ENDPOINTS)
        body = json_body(rnd, n).encode("utf-8", "surrogateescape")
    else:
        method, path = rnd.choice(PLAIN)
        body = b""
        if method in ("PUT", "LOCK", "PROPPATCH"):
            body = rnd.choice([b"hello", b"<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'>"
                               b"<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                               b"</D:locktype><D:owner>o</D:owner></D:lockinfo>",
                               b"<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><x xmlns='u'>"
                               b"v</x></D:prop></D:set></D:propertyupdate>", b"<" * 3000])
    path = path.replace("{n}", str(n))
    headers = [("Host", "fuzz")]
    use_chunked = rnd.random() < 0.2
    # Mutations of the request line and path.
    if rnd.random() < 0.15:
        method = rnd.choice(METHODS)
    if rnd.random() < 0.25:
        at = rnd.randrange(len(path) + 1)
        path = path[:at] + rnd.choice(PATH_BITS) + path[at:]
    version = "HTTP/1.1"
    if rnd.random() < 0.05:
        version = rnd.choice(["HTTP/1.0", "HTTP/2.0", "HTTP/1.", "http/1.1", "HTTP/1.1 x", ""])
    # Header mutations.
    for _ in range(rnd.randrange(4) if rnd.random() < 0.4 else 0):
        headers.append((rnd.choice(HEADERS), rnd.choice(VALUES)))
    if rnd.random() < 0.05:
        headers = [h for h in headers if h[0] != "Host"]
    if rnd.random() < 0.03:
        headers.append(("Host", "second"))
    if rnd.random() < 0.02:
        headers.append(("X-Big", "b" * rnd.choice([8000, 1 << 20, (1 << 20) + 10000])))
    if rnd.random() < 0.03:
        headers.append((rnd.choice(["Bad Name", "X:Y", "", "X\x01"]), "v"))
    if rnd.random() < 0.05:
        headers = [(k.lower() if rnd.random() < 0.5 else k.upper(), v) for k, v in headers]
    if use_chunked:
        headers.append(("Transfer-Encoding", rnd.choice(["chunked"] * 6 + ["Chunked",
                                                         "gzip, chunked", " chunked"])))
        payload = chunked(rnd, body)
        if rnd.random() < 0.1:
            headers.append(("Content-Length", str(len(body))))
    else:
        payload = body
        if body or method in ("PUT", "POST", "PATCH"):
            cl = len(body)
            r = rnd.random()
            if r < 0.05:
                cl = str(cl + rnd.randrange(1, 100))
            elif r < 0.08:
                cl = rnd.choice(["-1", "abc", f"{cl}, {cl}", f"{cl},{cl + 1}", "1" * 30])
            headers.append(("Content-Length", str(cl)))
    if rnd.random() < 0.3:
        headers.append(("Connection", "close"))
    head = f"{method} {path} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    raw = head.encode("utf-8", "surrogateescape") + b"\r\n" + payload
    # Byte-level damage.
    r = rnd.random()
    if r < 0.05 and raw:
        raw = raw[: rnd.randrange(len(raw))]
    elif r < 0.1 and raw:
        b = bytearray(raw)
        for _ in range(rnd.randrange(1, 6)):
            b[rnd.randrange(len(b))] = rnd.randrange(256)
        raw = bytes(b)
    elif r < 0.12:
        raw = raw.replace(b"\r\n", b"\n")
    return raw


def exchange(port, raw, timeout=3.0):
    """Sends raw, reads until close or timeout. Returns (status or None, outcome)."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(raw)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        got = b""
        while len(got) < (1 << 22):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        status = None
        if got.startswith(b"HTTP/1.1 "):
            try:
                status = int(got[9:12])
            except ValueError:
                status = -1
        return status, "answered" if got else "closed"
    except socket.timeout:
        return None, "timeout"
    except ConnectionResetError:
        return None, "reset"
    except OSError as e:
        return None, f"error:{e.errno}"
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("seconds", type=float, nargs="?", default=60)
    ap.add_argument("--workers", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--depth", type=int, default=0, help="the JSON depth limit to probe at the end")
    a = ap.parse_args()

    stats = Counter()
    statuses = Counter()
    lock = threading.Lock()
    end = time.monotonic() + a.seconds

    def worker(w):
        rnd = random.Random(a.seed * 1000 + w)
        n = 0
        while time.monotonic() < end:
            n += 1
            raw = build(rnd, w * 100000 + n % 50)
            if rnd.random() < 0.1:  # pipelined
                raw = raw + build(rnd, n) + build(rnd, n + 1)
            st, outcome = exchange(a.port, raw)
            if outcome == "error:111":  # refused: the service is gone
                with lock:
                    stats["refused"] += 1
                    if stats["refused"] > 100:
                        return
                continue
            with lock:
                stats["requests"] += 1
                stats[outcome] += 1
                statuses[st] += 1

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(a.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"requests sent: {stats['requests']}")
    print("outcomes:", dict(stats))
    print("statuses:", dict(sorted(statuses.items(), key=lambda kv: str(kv[0]))))

    if a.depth:
        bad = 0
        for depth, want_ok in ((a.depth, True), (a.depth + 1, False)):
            for method, path in JSON_ENDPOINTS:
                for kind in range(3):
                    body = deep(depth, kind).encode()
                    raw = (f"{method} {path.replace('{n}', 'deep')} HTTP/1.1\r\nHost: x\r\n"
                           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
                    st, outcome = exchange(a.port, raw + body, timeout=30)
                    ok = st is not None and st < 500
                    if not ok:
                        bad += 1
                        print(f"depth {depth} kind {kind} {method} {path}: {st} {outcome}")
        print(f"deep JSON at {a.depth} and {a.depth + 1} on {len(JSON_ENDPOINTS)} endpoints: "
              f"{bad} answers missing or 5xx")


if __name__ == "__main__":
    main()
