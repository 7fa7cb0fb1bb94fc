"""The metrics endpoint of the installed agent: the JSON statistics of every project, the
Prometheus and OpenMetrics text formats read by the real parser, TCP and Unix listeners, and
its behaviour under many scrapes and large bodies."""
import http.client
import json
import socket
import subprocess

import pytest
from prometheus_client.openmetrics.parser import \
    text_string_to_metric_families as openmetrics_families
from prometheus_client.parser import text_string_to_metric_families

from conftest import (LocalApi, base_config, binary, free_port, unix_crowd, wait_until,
                      write_config)

KEY = "shop-key"
EMPTY_KEY = "empty-key"
# The management API names a project after its rules file: this name holds a quote, a
# backslash, a line feed and non-ASCII characters, which both formats must carry intact.
NAME = 'Shop "Main" \\ back\nslash Café ✓'
RULES = json.dumps({"hydra:member": [
    {"id": "redirect-old", "source": {"path": "/old"}, "target": "/new", "redirect_code": 301,
     "rank": 1},
    {"id": "gone", "source": {"path": "/gone"}, "target": "", "redirect_code": 410, "rank": 1},
    {"id": "cache", "source": {"path": "/style.css"}, "rank": 1,
     "header_filters": [{"action": "add", "header": "Cache-Control", "value": "max-age=60"}]},
]})
NEVER_UPDATED_MS = 9223372036854


@pytest.fixture
def api(tmp_path):
    """mavlen-api-local serving KEY (three rules, named NAME) and EMPTY_KEY (no rules)."""
    rules = tmp_path / f"{NAME}.json"
    rules.write_text(RULES)
    empty = tmp_path / "Empty.json"
    empty.write_text('{"hydra:member":[]}')
    a = LocalApi(tmp_path, {KEY: rules, EMPTY_KEY: empty})
    yield a
    a.stop()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=30)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(self.path)


def connection(address):
    if address.startswith("/"):
        return UnixHTTPConnection(address)
    host, port = address.rsplit(":", 1)
    return http.client.HTTPConnection(host, int(port), timeout=30)


def scrape(address, accept=None, method="GET", path="/", body=None, conn=None):
    """One request; returns (status, content type, body text)."""
    c = conn or connection(address)
    headers = {"Accept": accept} if accept else {}
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read().decode("utf-8")
    if conn is None:
        c.close()
    return r.status, r.getheader("Content-Type"), data


def statistics(address):
    status, ctype, body = scrape(address)
    assert status == 200 and ctype == "application/json"
    return {p["id"]: p for p in json.loads(body)}


def start(start_agent, tmp_path, metrics, project_keys=(), api_url="http://127.0.0.1:1"):
    sock = tmp_path / "agent.sock"
    extra = (f"host: {api_url}\nproject_keys: {json.dumps(list(project_keys))}\n"
             f"metrics_server: \"{metrics}\"\n")
    config = write_config(tmp_path, base_config(tmp_path, listen=str(sock), extra=extra))
    agent = start_agent("-config-file", config)
    line = agent.wait_for("[metrics] starting server, listening on ")
    address = line.split("listening on ", 1)[1].split('"', 1)[0].split(" instance_name")[0]
    return agent, sock, address


def match(sock, key, url):
    out = subprocess.run([str(binary("mavlen-match")), "--agent", str(sock), "--key", key, url],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def send_logs(sock, key, tmp_path, entries):
    path = tmp_path / "entries.jsonl"
    path.write_text("".join(entries[i] + "\n" for i in range(len(entries))))
    out = subprocess.run([str(binary("mavlen-match")), "--agent", str(sock), "--key", key,
                          "--log", str(path)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def running(start_agent, tmp_path, api):
    """An agent serving KEY and EMPTY_KEY with metrics on TCP, once both have their rules."""
    port = free_port()
    agent, sock, address = start(start_agent, tmp_path, f"127.0.0.1:{port}", [KEY, EMPTY_KEY],
                                 api.url)
    assert address == f"127.0.0.1:{port}"
    wait_until(lambda: statistics(address).get(KEY, {}).get("rules") == 3, "the rules of KEY")
    wait_until(lambda: statistics(address).get(EMPTY_KEY, {}).get("name") == "Empty",
               "the update of EMPTY_KEY")
    return agent, sock, address


def test_json_statistics_of_every_project(running, tmp_path):
    agent, sock, address = running
    assert match(sock, KEY, "https://example.org/old")["status_code_update"]["status_code"] == 301
    assert match(sock, KEY, "/gone")["status_code_update"]["status_code"] == 410
    assert match(sock, KEY, "/style.css")["status_code_update"] is None
    match(sock, "unconfigured-key", "/old")  # a frame creates the agent of any key

    status, ctype, body = scrape(address)
    assert (status, ctype) == (200, "application/json")
    projects = json.loads(body)
    assert [list(p) for p in projects] == [
        ["id", "name", "rules", "milliseconds_since_last_update", "last_update_duration",
         "log_buffer_size", "total_requests"]] * 3
    by_id = {p["id"]: p for p in projects}
    assert set(by_id) == {KEY, EMPTY_KEY, "unconfigured-key"}

    shop = by_id[KEY]
    assert shop["name"] == NAME
    assert shop["rules"] == 3
    assert shop["total_requests"] == 3
    assert 0 <= shop["milliseconds_since_last_update"] < 120_000
    assert 0 <= shop["last_update_duration"] < 60_000

    empty = by_id[EMPTY_KEY]  # a project without rules
    assert (empty["name"], empty["rules"], empty["total_requests"]) == ("Empty", 0, 0)

    other = by_id["unconfigured-key"]  # the API does not know it: no name, no rules
    assert (other["name"], other["rules"], other["total_requests"]) == ("", 0, 1)
    assert other["milliseconds_since_last_update"] != NEVER_UPDATED_MS  # its update began

    # The same answer for any method and path.
    for method, path in [("POST", "/anything"), ("PUT", "/x?y=1"), ("DELETE", "/metrics")]:
        status, ctype, again = scrape(address, method=method, path=path, body=b"ignored")
        assert (status, ctype) == (200, "application/json")
        assert {p["id"]: p["total_requests"] for p in json.loads(again)} == \
               {p["id"]: p["total_requests"] for p in projects}


def test_log_buffer_size_counts_the_bytes_waiting_for_the_next_batch(running, tmp_path):
    _, sock, address = running
    entries = ['{"url":"/old","statusCode":301}', '{"url":"/gone","statusCode":410}']
    expected = len(",".join(entries))

    def buffered():
        # A flush every 5 seconds empties the buffer; if one fell between sending and reading,
        # send again.
        send_logs(sock, KEY, tmp_path, entries)
        return statistics(address)[KEY]["log_buffer_size"] == expected

    wait_until(buffered, "the entries in the buffer")
    wait_until(lambda: statistics(address)[KEY]["log_buffer_size"] == 0, "the flush", 20)


def test_prometheus_and_openmetrics_read_by_the_real_parser(running, tmp_path):
    _, sock, address = running
    for path in ["/old", "/gone"]:
        match(sock, KEY, path)

    status, ctype, text = scrape(address, accept="text/plain; version=0.0.4")
    assert (status, ctype) == (200, "text/plain; version=0.0.4; charset=utf-8")
    families = {f.name: f for f in text_string_to_metric_families(text)}

    def sample(family, **labels):
        got = [s for s in families[family].samples if all(s.labels.get(k) == v
                                                           for k, v in labels.items())]
        assert len(got) == 1, (family, labels, families[family].samples)
        return got[0]

    assert families["mavlen_project_rules"].type == "gauge"
    assert sample("mavlen_project_rules", project=KEY).labels == {"project": KEY, "name": NAME}
    assert sample("mavlen_project_rules", project=KEY).value == 3
    assert sample("mavlen_project_rules", project=EMPTY_KEY).value == 0
    assert families["mavlen_project_requests"].type == "counter"
    requests = sample("mavlen_project_requests", project=KEY)
    assert (requests.name, requests.value) == ("mavlen_project_requests_total", 2)
    assert 0 <= sample("mavlen_project_last_update_age_seconds", project=KEY).value < 120
    assert 0 <= sample("mavlen_project_last_update_duration_seconds", project=KEY).value < 60
    assert sample("mavlen_project_log_buffer_bytes", project=KEY).value >= 0
    assert sample("mavlen_module_frames").value >= 2
    assert sample("mavlen_module_connections_open").value >= 0
    assert [s.labels["class"] for s in families["mavlen_proxy_requests"].samples] == \
           ["1xx", "2xx", "3xx", "4xx", "5xx"]
    assert families["mavlen_log_entries_dropped"].type == "counter"
    assert 0 < sample("mavlen_rules_compile_seconds").value < 60
    for family in families.values():
        assert family.documentation, family.name

    status, ctype, text = scrape(
        address, accept="application/openmetrics-text;version=1.0.0,text/plain;q=0.5")
    assert ctype == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    om = {f.name: f for f in openmetrics_families(text)}
    shop = [s for s in om["mavlen_project_requests"].samples if s.labels["project"] == KEY]
    assert [(s.name, s.labels["name"], s.value) for s in shop] == \
           [("mavlen_project_requests_total", NAME, 2)]


def test_empty_array_on_a_unix_socket_and_the_shutdown_lines(start_agent, tmp_path):
    path = tmp_path / "metrics.sock"
    agent, _, address = start(start_agent, tmp_path, f"unix://{path}")
    assert address == str(path)
    assert scrape(address) == (200, "application/json", "[]")
    status, ctype, text = scrape(address, accept="text/plain;version=0.0.4")
    assert ctype.startswith("text/plain")
    assert not [s for f in text_string_to_metric_families(text) if f.name.startswith("mavlen_project")
                for s in f.samples]

    agent.proc.terminate()
    status, err = agent.finish()
    assert status == 0, err
    order = ["[server] Stopping agent server", "[metrics] stopping server",
             "[metrics] cannot serve http: http: Server closed"]
    lines = [l for l in err.splitlines() if any(text in l for text in order)]
    assert len(lines) == 3 and all(text in line for text, line in zip(order, lines)), err
    # An orderly stop says how serving ended, as information: it is not an error.
    assert "level=info" in lines[2]


def test_ten_thousand_scrapes_keep_the_memory_flat(running):
    agent, _, address = running
    conn = connection(address)

    def burst(n):
        for i in range(n):
            if i % 10 == 0:  # new connections too, not only one kept alive
                assert scrape(address)[0] == 200
            else:
                accept = "text/plain;version=0.0.4" if i % 3 == 0 else None
                assert scrape(address, accept=accept, conn=conn)[0] == 200

    burst(1000)  # warm-up: allocator pools and buffers reach their working size
    before = rss_kib(agent.proc.pid)
    burst(10_000)
    after = rss_kib(agent.proc.pid)
    conn.close()
    assert after - before < 2048, (before, after)


def test_large_request_bodies_are_never_buffered(running):
    agent, _, address = running
    before = rss_kib(agent.proc.pid)
    host, port = address.rsplit(":", 1)
    chunk = b"x" * (1 << 20)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: m\r\nContent-Length: 1000000000\r\n\r\n")
        answer = b""
        try:
            for _ in range(64):  # up to 64 MiB, or until the server has answered and closed
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            while b"\r\n\r\n" not in answer:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
        except ConnectionResetError:
            pass
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert b"Connection: close" in answer
    assert rss_kib(agent.proc.pid) - before < 8192
    assert scrape(address)[0] == 200


def test_running_out_of_descriptors_only_pauses_accepting(start_agent, tmp_path):
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    path = tmp_path / "metrics.sock"
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(tmp_path / "agent.sock"), extra=f"metrics_server: {path}\n"))
    agent = start_agent("-config-file", config, preexec_fn=few_descriptors)
    agent.wait_for("[metrics] starting server, listening on ")
    kept = connection(str(path))
    assert scrape(str(path), conn=kept)[0] == 200
    crowd = unix_crowd(path)  # more than the agent can hold open
    agent.wait_for("[metrics] accept error: ")
    assert scrape(str(path), conn=kept)[0] == 200  # the open connection is still served
    for s in crowd:
        s.close()
    kept.close()
    def served():
        try:
            return scrape(str(path))[0] == 200
        except OSError:
            return False

    wait_until(served, "accepting again")
    assert not [l for l in agent.lines if "[metrics] cannot serve http" in l]
