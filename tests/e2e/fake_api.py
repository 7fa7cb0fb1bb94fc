"""A management API double for hostile conditions: it refuses every key, or serves one logging
project, or accepts connections and never answers. It records the project key of every request
it receives, so a test can tell which keys got an agent."""
import json
import socket
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UPDATE = {
    "id": "upd-1",
    "features": {"flushInterval": 5, "updateInterval": 20},
    "logging": True,
    "project": {"@id": "/projects/1", "name": "P", "ruleUpdatedAgo": 0, "rulesHash": "h",
                "routerConfiguration": "{}"},
    "live": False,
}


class FakeApi:
    """modes: "refuse" answers 401 to everything; "serve" accepts instance updates with logging
    on and answers rules and completions, while log batches get no answer (a slow API)."""

    def __init__(self, mode: str):
        self.mode = mode
        self.keys: list[str] = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                if length:
                    self.rfile.read(length)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                with api.lock:
                    api.keys.append(query.get("key", [""])[0])
                path = urllib.parse.urlsplit(self.path).path
                if api.mode == "refuse":
                    return self._send(401, b'{"error":"unknown key"}')
                if path == "/post-logs":
                    api.stopping.wait(60)  # never answered while the test runs
                    return None
                if path == "/agent-instance-updates":
                    return self._send(201, json.dumps(UPDATE).encode())
                if path.startswith("/agent-instance-updates/"):
                    return self._send(200, b'{"completedAt":"2024-01-01T00:00:00Z"}')
                if path == "/agent-rules":
                    return self._send(200, b'{"hydra:member":[]}')
                return self._send(404, b"{}")

            def _send(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = _answer

        class Server(ThreadingHTTPServer):
            request_queue_size = 1024  # many agents connect at once

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def seen_keys(self) -> set[str]:
        with self.lock:
            return set(self.keys)

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class SilentApi:
    """Accepts connections and never answers a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held: list[socket.socket] = []
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def stop(self):
        self.sock.close()
        for c in self.held:
            c.close()
