"""The installed agent's proxy under a long run of bad input: does its memory stay flat, does it
keep serving, does every exchange end the way it should?

Clients send malformed request lines and headers, ambiguous framing, heads past the bound, bodies
cut short, and disappear mid-response; a raw backend cuts bodies short, sends invalid gzip, a
Content-Length longer than its body, a chunked body that ends mid-chunk, 1xx before its answer,
204 and 304, a garbage status line, or never answers. Every path has a rule with a header filter
and a body filter, so each bad exchange also holds engine objects (request, action, filters) that
must be released once. RSS (VmRSS of the agent) is read after the first tenth of the rounds and
at the end; a good request must still be answered at the end.

Usage: python3 bench/proxy_bad_input_soak.py [PREFIX] [ROUNDS] [THREADS]
       (defaults: build/release/stage, 10000 rounds of 18 exchanges, 8 client threads)
"""
import collections
import concurrent.futures
import gzip
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release/stage").resolve()
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
THREADS = int(sys.argv[3]) if len(sys.argv) > 3 else 8
KEY = "soak"
PAGE = b"<html><head><title>t</title></head><body><p>" + b"x" * 2000 + b"</p></body></html>"

# What the backend does for each path (the first line of the request decides).
BACKEND = {
    "/ok": "ok",
    "/gz": "gzip",
    "/cut": "cut",
    "/badgz": "badgzip",
    "/midchunk": "midchunk",
    "/info": "info",
    "/nocontent": "204",
    "/notmodified": "304",
    "/garbage": "garbage",
    "/never": "never",
    "/big": "big",
}


def rules():
    members = []
    for i, path in enumerate(BACKEND):
        members.append({"id": f"r{i}", "source": {"path": path}, "rank": 1,
                        "header_filters": [{"action": "add", "header": "X-Soak", "value": "1"}],
                        "body_filters": [{"action": "append_child",
                                          "element_tree": ["html", "body"],
                                          "value": "<p>added</p>"}]})
    members.append({"id": "moved", "source": {"path": "/old"}, "target": "/new",
                    "redirect_code": 301, "rank": 1})
    return {"hydra:member": members}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, deadline_s=20.0):
    end = time.monotonic() + deadline_s
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > end:
                sys.exit(f"nothing listens on port {port}")
            time.sleep(0.05)


class RawBackend:
    """One thread per connection; reads a head, misbehaves as the path says."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                path = head.split(b" ", 2)[1].decode()
                if not self._answer(conn, BACKEND.get(path, "ok")):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    @staticmethod
    def _answer(conn, how) -> bool:
        """Sends the answer; false when the connection must end after it."""
        html = b"Content-Type: text/html\r\n"
        if how == "ok":
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html +
                         b"Content-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
        elif how == "gzip":
            body = gzip.compress(PAGE)
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html + b"Content-Encoding: gzip\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif how == "big":
            body = PAGE * 200
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html +
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif how == "cut":  # a Content-Length longer than the body
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html + b"Content-Length: 100000\r\n\r\n" +
                         PAGE[:500])
            return False
        elif how == "badgzip":
            body = b"\x1f\x8b\x08\x00garbage-that-is-not-deflate" * 20
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html + b"Content-Encoding: gzip\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif how == "midchunk":
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + html + b"Transfer-Encoding: chunked\r\n\r\n"
                         b"400\r\n" + PAGE[:300])
            return False
        elif how == "info":
            conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\n" + html +
                         b"Content-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
        elif how == "204":
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        elif how == "304":
            conn.sendall(b"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n")
        elif how == "garbage":
            conn.sendall(b"HTTP/9 what is this\r\n\r\n")
            return False
        elif how == "never":
            time.sleep(0.5)  # the client gives up first
            return False
        return True


def status_of(data: bytes) -> int:
    try:
        return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except (IndexError, ValueError):
        return 0


def exchange(port, raw: bytes, read_all=True, close_after=None, timeout=5.0) -> int:
    """Sends `raw` on a new connection; returns the answer's status (0: closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        if close_after is not None:
            try:
                first = s.recv(close_after)
            except socket.timeout:
                first = b""
            return status_of(first)
        got = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got += data
                if not read_all and b"\r\n\r\n" in got:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
        return status_of(got)


def get(path, extra=b"", close=True):
    return (b"GET " + path.encode() + b" HTTP/1.1\r\nHost: soak.test\r\n" + extra +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


CASES = [
    # Clients.
    ("bad request line", lambda p: exchange(p, b"GET /ok HTTP/1.1 extra\r\nHost: a\r\n\r\n")),
    ("bad header line", lambda p: exchange(p, b"GET /ok HTTP/1.1\r\nHost a\r\n\r\n")),
    ("length and chunked", lambda p: exchange(
        p, b"POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")),
    ("folded header", lambda p: exchange(p, b"GET /ok HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n")),
    ("head past the bound", lambda p: exchange(p, get("/ok", b"X-Big: " + b"v" * 70000 + b"\r\n"))),
    ("body cut short", lambda p: exchange(
        p, b"POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + b"b" * 100,
        timeout=0.3)),
    ("gone mid-response", lambda p: exchange(p, get("/big"), close_after=64)),
    # Backends.
    ("cut body", lambda p: exchange(p, get("/cut"))),
    ("invalid gzip", lambda p: exchange(p, get("/badgz", b"Accept-Encoding: gzip\r\n"))),
    ("ends mid-chunk", lambda p: exchange(p, get("/midchunk"))),
    ("1xx first", lambda p: exchange(p, get("/info"))),
    ("204", lambda p: exchange(p, get("/nocontent"))),
    ("304", lambda p: exchange(p, get("/notmodified"))),
    ("garbage status", lambda p: exchange(p, get("/garbage"))),
    # Good ones in between.
    ("ok", lambda p: exchange(p, get("/ok"))),
    ("gzip", lambda p: exchange(p, get("/gz", b"Accept-Encoding: gzip\r\n"))),
    ("redirect", lambda p: exchange(p, get("/old"))),
    ("kept alive", lambda p: exchange(p, get("/ok", close=False) + get("/old"))),
]
# Every 50th round also waits on a backend that never answers (the client gives up after 0.2 s).
NEVER = ("never answers", lambda p: exchange(p, get("/never"), timeout=0.2))


def rss_kib(pid) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        (tmp / "rules.json").write_text(json.dumps(rules()))
        api_port = free_port()
        api = subprocess.Popen([str(PREFIX / "bin" / "mavlen-api-local"), "--listen",
                                f"127.0.0.1:{api_port}", "--project", f"{KEY}={tmp / 'rules.json'}",
                                "--log-output", str(tmp / "logs.jsonl")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(api_port, api)
        backend = RawBackend()
        port = free_port()
        proxies = [{"listen": f"127.0.0.1:{port}", "forward": f"http://127.0.0.1:{backend.port}",
                    "project_key": KEY}]
        (tmp / "agent.yml").write_text(
            f'instance_name: soak\nlisten: "{tmp / "agent.sock"}"\ndatadir: {tmp / "data"}\n'
            f"host: http://127.0.0.1:{api_port}\nproxies: {json.dumps(proxies)}\n")
        err = open(tmp / "agent.err", "w")
        agent = subprocess.Popen([str(PREFIX / "bin" / "mavlen-agent"), "-config-file",
                                  str(tmp / "agent.yml")], stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_port(port, agent)
            deadline = time.monotonic() + 30
            while exchange(port, get("/old")) != 301:
                if time.monotonic() > deadline:
                    sys.exit("the rules never arrived")
                time.sleep(0.2)
            outcomes = collections.defaultdict(collections.Counter)
            lock = threading.Lock()

            def round_(i):
                cases = CASES + ([NEVER] if i % 50 == 0 else [])
                for name, run in cases:
                    try:
                        status = run(port)
                    except OSError as e:
                        status = type(e).__name__
                    with lock:
                        outcomes[name][status] += 1

            start = time.monotonic()
            first = max(ROUNDS // 10, 1)
            with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
                list(pool.map(round_, range(first)))
                time.sleep(1)
                rss_first = rss_kib(agent.pid)
                list(pool.map(round_, range(first, ROUNDS)))
            time.sleep(1)
            rss_end = rss_kib(agent.pid)
            elapsed = time.monotonic() - start
            exchanges = sum(sum(c.values()) for c in outcomes.values())
            alive = agent.poll() is None and exchange(port, get("/ok")) == 200
            print(f"{ROUNDS} rounds, {exchanges} exchanges in {elapsed:.0f} s; agent serving "
                  f"after: {alive}")
            print(f"RSS after the first {first} rounds: {rss_first} KiB; after all {ROUNDS}: "
                  f"{rss_end} KiB ({(rss_end - rss_first) * 100 / rss_first:+.1f}%)")
            for name, counter in outcomes.items():
                shown = ", ".join(f"{k}: {v}" for k, v in sorted(counter.items(), key=str))
                print(f"  {name:<20} {shown}")
        finally:
            agent.terminate()
            agent.wait(30)
            api.terminate()
            api.wait(30)
            err.close()
            crashes = [line for line in (tmp / "agent.err").read_text().splitlines()
                       if "panic" in line or "fatal" in line]
            if crashes:
                print("agent log:", *crashes[:5], sep="\n  ")
            if os.environ.get("SOAK_LOG"):
                shutil.copy(tmp / "agent.err", os.environ["SOAK_LOG"])


if __name__ == "__main__":
    main()
