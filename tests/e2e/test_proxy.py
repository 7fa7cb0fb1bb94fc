"""The reverse proxy of the installed agent, end to end: rules served by mavlen-api-local, a real
backend started by the test, real clients (http.client, curl over TLS with HTTP/2 and HTTP/1.1, a
WebSocket client)."""
import base64
import gzip
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import base_config, binary, free_port, wait_until, write_config

KEY = "proxy-key"
EMPTY_KEY = "empty-key"
PAGE = b"<html><head><title>t</title></head><body><p>hello</p></body></html>"
RULES = {"hydra:member": [
    {"id": "moved", "source": {"path": "/old"}, "target": "/new", "redirect_code": 301, "rank": 1},
    {"id": "gone", "source": {"path": "/gone"}, "redirect_code": 410, "rank": 1},
    {"id": "teapot", "source": {"path": "/missing", "response_status_codes": [404]},
     "redirect_code": 418, "rank": 1},
    {"id": "headers", "source": {"path": "/headers"}, "rank": 1,
     "header_filters": [{"action": "override", "header": "Cache-Control", "value": "no-store"},
                        {"action": "add", "header": "X-Frame-Options", "value": "DENY"}]},
    {"id": "append", "source": {"path": "/page"}, "rank": 1,
     "body_filters": [{"action": "append_child", "element_tree": ["html", "body"],
                       "value": "<p>added</p>"}]},
    {"id": "append-gz", "source": {"path": "/page.gz"}, "rank": 1,
     "body_filters": [{"action": "append_child", "element_tree": ["html", "body"],
                       "value": "<p>added</p>"}]},
]}
FILTERED = PAGE.replace(b"</body>", b"<p>added</p></body>")


def ws_accept(key: str) -> str:
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


def ws_read_frame(read) -> tuple[int, bytes]:
    b0, b1 = read(2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack(">H", read(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read(8))[0]
    mask = read(4) if b1 & 0x80 else None
    data = bytearray(read(length))
    if mask:
        for i in range(len(data)):
            data[i] ^= mask[i % 4]
    return b0 & 0x0F, bytes(data)


def ws_frame(opcode: int, payload: bytes, masked: bool) -> bytes:
    head = bytes([0x80 | opcode])
    n = len(payload)
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Backend:
    """A threaded HTTP backend that records what it receives."""

    def __init__(self):
        self.requests: list[dict] = []
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                backend.requests.append({"path": self.path, "headers": dict(self.headers)})
                if self.path == "/ws":
                    return self.websocket()
                if self.path == "/stream":
                    return self.stream()
                status, headers, body = 200, {"Content-Type": "text/html"}, PAGE
                if self.path == "/page.gz":
                    headers["Content-Encoding"] = "gzip"
                    body = gzip.compress(PAGE)
                elif self.path == "/missing":
                    status, body = 404, b"not here"
                elif self.path == "/headers":
                    headers["Cache-Control"] = "max-age=60"
                elif self.path == "/echo":
                    body = json.dumps(dict(self.headers)).encode()
                    headers["Content-Type"] = "application/json"
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                backend.requests.append({"path": self.path, "headers": dict(self.headers),
                                         "body": body})
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def stream(self):
                # Ten parts, a tenth of a second apart, chunked.
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(10):
                    part = f"part {i}\n".encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.flush()
                    time.sleep(0.1)
                self.wfile.write(b"0\r\n\r\n")

            def websocket(self):
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", ws_accept(self.headers["Sec-WebSocket-Key"]))
                self.end_headers()
                self.wfile.flush()
                while True:
                    opcode, data = ws_read_frame(self.rfile.read)
                    if opcode == 8:
                        self.wfile.write(ws_frame(8, b"", False))
                        return
                    self.wfile.write(ws_frame(opcode, data, False))
                    self.wfile.flush()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Api:
    def __init__(self, tmp_path):
        self.rules = tmp_path / "rules.json"
        self.rules.write_text(json.dumps(RULES))
        self.empty = tmp_path / "empty.json"
        self.empty.write_text(json.dumps({"hydra:member": []}))
        self.logs = tmp_path / "received-logs.jsonl"
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [binary("mavlen-api-local"), "--listen", f"127.0.0.1:{self.port}",
             "--project", f"{KEY}={self.rules}", "--project", f"{EMPTY_KEY}={self.empty}",
             "--log-output", str(self.logs)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def entries(self) -> list[dict]:
        if not self.logs.exists():
            return []
        return [json.loads(line) for line in self.logs.read_text().splitlines() if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=20)


def wait_port(port, proc=None, deadline_s=20.0):
    end = time.monotonic() + deadline_s
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if (proc is not None and proc.poll() is not None) or time.monotonic() > end:
                pytest.fail(f"nothing listens on port {port}")
            time.sleep(0.05)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d / "key.pem", "-out", d / "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return d / "cert.pem", d / "key.pem"


class Setup:
    def __init__(self, agent, api, backend, ports):
        self.agent, self.api, self.backend, self.ports = agent, api, backend, ports

    def get(self, path, which="plain", method="GET", headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.ports[which], timeout=20)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data


@pytest.fixture
def setup(start_agent, tmp_path, certificate):
    api = Api(tmp_path)
    backend = Backend()
    ports = {name: free_port() for name in ("plain", "preserve", "tls", "empty", "refused")}
    refused_port = free_port()  # nothing listens there
    cert, key = certificate
    proxies = [
        {"listen": f"127.0.0.1:{ports['plain']}", "forward": f"http://127.0.0.1:{backend.port}",
         "project_key": KEY, "add_rule_ids_header": True},
        {"listen": f"127.0.0.1:{ports['preserve']}",
         "forward": f"http://127.0.0.1:{backend.port}/ignored/base", "project_key": KEY,
         "preserve_host": True},
        {"listen": f"127.0.0.1:{ports['tls']}", "forward": f"http://127.0.0.1:{backend.port}",
         "project_key": KEY, "tls_cert_file": str(cert), "tls_key_file": str(key),
         "add_rule_ids_header": True},
        {"listen": f"127.0.0.1:{ports['empty']}", "forward": f"http://127.0.0.1:{backend.port}",
         "project_key": EMPTY_KEY},
        {"listen": f"127.0.0.1:{ports['refused']}", "forward": f"http://127.0.0.1:{refused_port}",
         "project_key": KEY},
        {"listen": f"127.0.0.1:{free_port()}", "forward": "backend:8080", "project_key": KEY},
        {"listen": f"127.0.0.1:{free_port()}", "forward": "127.0.0.1:8080", "project_key": KEY},
    ]
    ports["metrics"] = free_port()
    extra = (f"host: {api.url}\nproxies: {json.dumps(proxies)}\n"
             f"metrics_server: \"127.0.0.1:{ports['metrics']}\"\n")
    # The module listener on a Unix socket: an ephemeral TCP port could be one chosen above.
    config = write_config(tmp_path, base_config(tmp_path, listen=str(tmp_path / "agent.sock"),
                                                extra=extra))
    agent = start_agent("-config-file", config)
    for name in ("plain", "preserve", "tls", "empty", "refused"):
        agent.wait_for(f"[proxy] starting server proxy, listening on 127.0.0.1:{ports[name]}")
    s = Setup(agent, api, backend, ports)
    wait_until(lambda: s.get("/old")[0].status == 301, "the rules of the project")
    yield s
    if agent.proc.poll() is None:
        agent.proc.terminate()
        agent.proc.wait(timeout=20)
    backend.stop()
    api.stop()


def test_redirects_and_gone_pages_are_answered_directly(setup):
    seen = len(setup.backend.requests)
    resp, body = setup.get("/old")
    assert resp.status == 301
    assert resp.getheader("Location") == "/new"
    assert resp.getheader("X-Mavlen-Ruleids") == "moved"
    assert resp.getheader("Content-Type") == "text/html; charset=utf-8"
    assert body == (b"\n<html>\n\t<head><title>Moved Permanently</title></head>\n\t<body>\n"
                    b"\t\t<center><h1>Moved Permanently</h1></center>\n\t</body>\n</html>\n")
    resp, body = setup.get("/gone")
    assert resp.status == 410
    assert b"<title>Gone</title>" in body and b"<h1>Gone</h1>" in body
    assert len(setup.backend.requests) == seen


def test_forwarded_requests_carry_the_forwarding_headers_and_the_backends_host(setup):
    resp, body = setup.get("/echo", headers={"Host": "shop.example:8443"})
    assert resp.status == 200
    seen = json.loads(body)
    assert seen["Host"] == f"127.0.0.1:{setup.backend.port}"
    assert seen["X-Forwarded-Host"] == "shop.example:8443"
    assert seen["X-Forwarded-Port"] == "8443"
    assert seen["X-Forwarded-Proto"] == "http"
    assert seen["X-Forwarded-For"] == "127.0.0.1"
    assert seen["X-Real-Ip"] == "127.0.0.1"
    assert seen["X-Forwarded-Server"] == socket.gethostname()


def test_preserve_host_sends_the_clients_host_and_ignores_the_forward_path(setup):
    resp, body = setup.get("/echo", which="preserve", headers={"Host": "shop.example"})
    assert json.loads(body)["Host"] == "shop.example"
    assert setup.backend.requests[-1]["path"] == "/echo"


def test_header_filters_status_replacement_and_rule_ids_on_backend_responses(setup):
    resp, _ = setup.get("/headers")
    assert resp.getheader("Cache-Control") == "no-store"
    assert resp.getheader("X-Frame-Options") == "DENY"
    assert resp.getheader("X-Mavlen-Ruleids") == "headers"
    resp, body = setup.get("/missing")
    assert resp.status == 418
    assert body == b"not here"


def test_body_filter_on_plain_and_gzip_responses(setup):
    resp, body = setup.get("/page")
    assert body == FILTERED
    assert resp.getheader("Content-Length") is None
    assert resp.getheader("Transfer-Encoding") == "chunked"
    resp, body = setup.get("/page.gz", headers={"Accept-Encoding": "gzip"})
    assert resp.getheader("Content-Encoding") == "gzip"
    assert gzip.decompress(body) == FILTERED


def test_without_rules_responses_are_forwarded_untouched_but_streamed(setup):
    resp, body = setup.get("/old", which="empty")
    assert resp.status == 200
    assert body == PAGE
    assert resp.getheader("Content-Length") is None


def test_a_refused_backend_gives_bad_gateway(setup):
    resp, body = setup.get("/anything", which="refused")
    assert resp.status == 502
    assert body == b"Bad Gateway"
    setup.agent.wait_for("[proxy] cannot forward request:")


def test_request_targets_over_8_kib_are_refused_with_414(setup):
    seen = len(setup.backend.requests)
    resp, body = setup.get("/echo?" + "q" * 8192)
    assert resp.status == 414
    assert body == b"Request URI Too Long"
    assert len(setup.backend.requests) == seen
    resp, _ = setup.get("/echo?" + "q" * 8000)
    assert resp.status == 200


def scrape_metrics(setup, accept=None) -> str:
    conn = http.client.HTTPConnection("127.0.0.1", setup.ports["metrics"], timeout=20)
    conn.request("GET", "/", headers={"Accept": accept} if accept else {})
    text = conn.getresponse().read().decode()
    conn.close()
    return text


def counted(setup) -> dict[str, float]:
    """Proxied requests by status class (Prometheus format) and the project's match requests."""
    counts = {}
    for line in scrape_metrics(setup, "text/plain; version=0.0.4").splitlines():
        if line.startswith("mavlen_proxy_requests_total{"):
            labels, value = line.rsplit(" ", 1)
            counts[labels.split('class="', 1)[1].split('"', 1)[0]] = float(value)
    projects = {p["id"]: p for p in json.loads(scrape_metrics(setup))}
    counts["matches"] = projects[KEY]["total_requests"]
    return counts


def test_metrics_count_every_answered_request_by_status_class(setup):
    before = counted(setup)
    for path, which in (("/old", "plain"), ("/gone", "plain"), ("/echo", "plain"),
                        ("/missing", "plain"), ("/x", "refused")):
        setup.get(path, which=which)
    after = counted(setup)
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in after}
    assert delta == {"1xx": 0, "2xx": 1, "3xx": 1, "4xx": 2, "5xx": 1, "matches": 5}


def test_bad_forward_urls_are_logged_and_skipped(setup):
    setup.agent.wait_for("[proxy] No host found in url 'backend:8080'")
    setup.agent.wait_for("[proxy] Cannot parse url '127.0.0.1:8080'")
    assert setup.get("/old")[0].status == 301  # the rest of the agent serves


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_tls_with_http2_and_with_http1(setup, certificate):
    url = f"https://127.0.0.1:{setup.ports['tls']}"
    cert = str(certificate[0])
    for version, flag in (("2", "--http2"), ("1.1", "--http1.1")):
        out = subprocess.run(
            ["curl", "-s", flag, "--cacert", cert, "-D", "-", "-o", "-", f"{url}/page",
             "-w", "\n%{http_version}"], capture_output=True, timeout=30)
        assert out.returncode == 0, out.stderr
        text = out.stdout
        assert text.endswith(b"\n" + version.encode()), text
        assert FILTERED in text
        moved = subprocess.run(["curl", "-s", flag, "--cacert", cert, "-o", "/dev/null", "-w",
                                "%{http_code} %{redirect_url}", f"{url}/old"],
                               capture_output=True, text=True, timeout=30)
        assert moved.stdout == f"301 {url}/new"
    # Python's client over TLS (HTTP/1.1), the forwarding headers saying https.
    ctx = ssl.create_default_context(cafile=cert)
    conn = http.client.HTTPSConnection("127.0.0.1", setup.ports["tls"], context=ctx, timeout=20)
    conn.request("GET", "/echo")
    seen = json.loads(conn.getresponse().read())
    assert seen["X-Forwarded-Proto"] == "https"
    assert seen["X-Forwarded-Port"] == str(setup.ports["tls"])  # from the Host header


def test_websocket_echo_through_the_tunnel(setup):
    key = base64.b64encode(os.urandom(16)).decode()
    sock = socket.create_connection(("127.0.0.1", setup.ports["plain"]), timeout=20)
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: shop\r\nUpgrade: websocket\r\nConnection: Upgrade"
                  f"\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    f = sock.makefile("rb")
    status = f.readline()
    assert status.startswith(b"HTTP/1.1 101"), status
    headers = {}
    while (line := f.readline()) != b"\r\n":
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    assert headers["sec-websocket-accept"] == ws_accept(key)
    for message in (b"hello", b"x" * 70000):
        sock.sendall(ws_frame(1, message, True))
        assert ws_read_frame(f.read) == (1, message)
    sock.sendall(ws_frame(8, b"", True))
    assert ws_read_frame(f.read)[0] == 8
    sock.close()
    seen = setup.backend.requests[-1]["headers"]
    assert seen["X-Forwarded-Proto"] == "ws"


def test_log_entries_arrive_at_the_local_api(setup):
    setup.get("/gone")
    setup.get("/page")

    def logged():
        entries = setup.api.entries()
        return {e["from"]["url"]: e for e in entries if e["from"]["url"] in ("/gone", "/page")}

    got = wait_until(lambda: len(logged()) == 2 and logged(), "the proxy's log entries")
    assert got["/gone"]["code"] == 410
    assert got["/gone"]["proxy"] == "mavlen-agent/2.2.6"
    assert got["/page"]["code"] == 200
    assert got["/page"]["from"]["ruleIds"] == ["append"]


def test_an_orderly_stop_while_a_response_streams(setup):
    conn = http.client.HTTPConnection("127.0.0.1", setup.ports["plain"], timeout=20)
    conn.request("GET", "/stream")
    resp = conn.getresponse()
    first = resp.read(7)
    assert first == b"part 0\n"
    setup.agent.proc.send_signal(signal.SIGTERM)
    rest = resp.read()  # the stream finishes within the grace period
    assert first + rest == b"".join(f"part {i}\n".encode() for i in range(10))
    code, log = setup.agent.finish()
    assert code == 0
    assert "[proxy] stopping server proxy" in log
    assert "cannot gracefully shut down" not in log


def test_https_backends_are_verified(start_agent, tmp_path, certificate):
    cert, key = certificate
    backend = Backend()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    backend.server.socket = ctx.wrap_socket(backend.server.socket, server_side=True)
    try:
        port = free_port()
        proxies = [{"listen": f"127.0.0.1:{port}", "forward": f"https://localhost:{backend.port}",
                    "project_key": KEY}]
        config = write_config(tmp_path, base_config(
            tmp_path, extra=f"host: http://127.0.0.1:1\nproxies: {json.dumps(proxies)}\n"))
        for trusted in (False, True):
            env = dict(os.environ)
            if trusted:
                env["SSL_CERT_FILE"] = str(cert)  # the test's certificate becomes a trusted root
            agent = start_agent("-config-file", config, env=env)
            agent.wait_for(f"[proxy] starting server proxy, listening on 127.0.0.1:{port}")
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            conn.request("GET", "/echo")
            resp = conn.getresponse()
            body = resp.read()
            if trusted:
                assert resp.status == 200
                assert json.loads(body)["Host"] == f"localhost:{backend.port}"
            else:
                assert resp.status == 502
                agent.wait_for("[proxy] cannot forward request:")
            agent.proc.terminate()
            assert agent.finish()[0] == 0
    finally:
        backend.stop()
