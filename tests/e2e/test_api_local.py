"""End-to-end tests of mavlen-api-local, the local management API used by the README's run
command and the agent's end-to-end tests."""
import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

import pytest

from conftest import binary, free_port

KEY = "local key&1"
RULES = '{"hydra:member":[{"id":"r1"}]}'
CONFIG = '{"always_match_any_host":true}'


@pytest.fixture
def api_local(tmp_path):
    """Starts the tool with one project; yields (base URL, rules path, log output path, process)."""
    started = []

    def start(*extra):
        rules = tmp_path / "shop.json"
        rules.write_text(RULES)
        config = tmp_path / "config.json"
        config.write_text(CONFIG)
        logs = tmp_path / "logs.jsonl"
        port = free_port()
        proc = subprocess.Popen(
            [binary("mavlen-api-local"), "--listen", f"127.0.0.1:{port}",
             "--project", f"{KEY}={rules},{config}", "--log-output", str(logs), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"mavlen-api-local did not start: {proc.stderr.read()}")
                time.sleep(0.05)
        return f"http://127.0.0.1:{port}", rules, logs, proc

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


def call(base, method, path, body=None, key=KEY):
    query = urllib.parse.urlencode({"key": key}) if key is not None else ""
    sep = "&" if "?" in path else "?"
    req = urllib.request.Request(f"{base}{path}{sep}{query}", method=method,
                                 data=body.encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


def test_help_describes_every_option():
    out = subprocess.run([binary("mavlen-api-local"), "--help"], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 0
    for option in ("--project", "--listen", "--update-interval", "--logging", "--live",
                   "--log-output"):
        assert option in out.stdout


@pytest.mark.parametrize("args", [
    [],
    ["--project", "nofile"],
    ["--project", "k=/does/not/exist.json"],
    ["--update-interval", "soon"],
    ["--logging", "maybe"],
    ["--bogus"],
])
def test_bad_usage_fails(args, tmp_path):
    out = subprocess.run([binary("mavlen-api-local"), *args], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode != 0
    assert "mavlen-api-local" in out.stderr


def test_instance_update_round_trip_and_hash_follows_the_file(api_local):
    base, rules, _, _ = api_local("--update-interval", "60", "--logging", "off", "--live", "on")
    status, body = call(base, "POST", "/agent-instance-updates", '{"name":"web-1","config":"{}"}')
    assert status == 201
    update = json.loads(body)
    assert update["features"] == {"flushInterval": 5, "updateInterval": 60}
    assert update["logging"] is False and update["live"] is True
    project = update["project"]
    assert project["name"] == "shop"
    assert project["routerConfiguration"] == CONFIG
    first_hash = project["rulesHash"]

    status, body = call(base, "GET", "/agent-rules?live=1")
    assert (status, body) == (200, RULES)

    rules.write_text('{"hydra:member":[]}')
    _, body = call(base, "POST", "/agent-instance-updates", '{"name":"web-1","config":"{}"}')
    second = json.loads(body)
    assert second["project"]["rulesHash"] != first_hash
    assert second["id"] != update["id"]
    assert call(base, "GET", "/agent-rules?live=0")[1] == '{"hydra:member":[]}'

    status, body = call(base, "PUT", f"/agent-instance-updates/{second['id']}",
                        '{"status":"success","message":"success","agentDuration":3,'
                        '"rulesCount":0,"rulesHash":"x"}')
    assert status == 200
    assert json.loads(body)["completedAt"].endswith("Z")

    status, body = call(base, "GET", "/agent-project")
    assert status == 200 and json.loads(body)["rulesHash"] == second["project"]["rulesHash"]


@pytest.mark.parametrize("key", [None, "", "other"])
def test_unknown_keys_are_refused(api_local, key):
    base, _, _, _ = api_local()
    for method, path, body in [("GET", "/agent-rules?live=1", None),
                               ("POST", "/agent-instance-updates", "{}"),
                               ("POST", "/post-logs", "{}")]:
        assert call(base, method, path, body, key=key)[0] == 401


def test_wrong_paths_methods_and_bodies(api_local):
    base, _, _, _ = api_local()
    assert call(base, "GET", "/nowhere")[0] == 404
    assert call(base, "DELETE", "/agent-rules")[0] == 405
    assert call(base, "POST", "/agent-instance-updates", "not json")[0] == 400
    assert call(base, "POST", "/post-logs", '{"logsZipped":"!!"}')[0] == 400


def test_log_batches_are_printed_one_entry_per_line(api_local):
    base, _, logs, _ = api_local()
    entries = [{"a": 1}, {"b": "two words", "c": [1, 2]}]
    payload = "[" + ",".join(json.dumps(e) for e in entries) + "]"
    zipped = base64.b64encode(zlib.compress(payload.encode())).decode()
    body = json.dumps({"instanceTime": 1, "instanceName": "web-1", "logsZipped": zipped})
    assert call(base, "POST", "/post-logs", body) == (204, "")
    lines = logs.read_text().splitlines()
    assert [json.loads(line) for line in lines] == entries
    assert lines[1] == '{"b":"two words","c":[1,2]}'


def test_project_key_never_reaches_the_output(api_local):
    base, _, _, proc = api_local()
    call(base, "GET", "/agent-rules?live=1")
    call(base, "GET", "/agent-rules?live=1", key="wrong secret")
    proc.terminate()
    _, err = proc.communicate(timeout=10)
    assert "GET /agent-rules 200" in err
    assert "GET /agent-rules 401" in err
    assert "local key" not in err and "local+key" not in err and "wrong" not in err
