"""The module protocol of the installed agent, driven through real sockets and mavlen-match,
with the management API out of reach."""
import json
import socket
import struct
import subprocess

import pytest

from conftest import START_LINE, base_config, binary, free_port, unix_crowd, write_config


def frame(token: bytes, command: int, payload: bytes, length=None) -> bytes:
    n = len(payload) if length is None else length
    return bytes([1, 0, len(token)]) + token + struct.pack(">HI", command, n) + payload


def read_exactly(sock: socket.socket, n: int) -> bytes:
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError(f"stream ended after {len(out)} of {n} bytes")
        out += chunk
    return out


def read_answer(sock: socket.socket) -> bytes:
    (n,) = struct.unpack(">I", read_exactly(sock, 4))
    return read_exactly(sock, n)


REQUEST = json.dumps({
    "path_and_query": {"path_and_query": "/old", "path_and_query_matching": None,
                       "skipped_query_params": None, "original": "/old"},
    "path_and_query_v2": "/old", "host": "example.org", "scheme": "https", "method": "GET",
    "headers": []}).encode()


@pytest.fixture
def running(start_agent, tmp_path):
    """An agent on a Unix socket whose management API refuses connections."""
    sock = tmp_path / "agent.sock"
    dead_api = f"http://127.0.0.1:{free_port()}"
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(sock), extra=f"host: {dead_api}\nproject_keys: [configured]\n"))
    agent = start_agent("-debug", "-config-file", config)
    agent.wait_for(f"[server] Agent started and listening on {sock}.")
    return agent, sock


def connect(path) -> socket.socket:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    s.connect(str(path))
    return s


def match(sock_path, key, *args):
    return subprocess.run([str(binary("mavlen-match")), "--agent", f"unix:{sock_path}",
                           "--key", key, *args], capture_output=True, text=True, timeout=30)


def test_action_that_changes_nothing_before_rules_load(running):
    _, sock = running
    out = match(sock, "configured", "https://example.org/old")
    assert out.returncode == 0, out.stderr
    action = json.loads(out.stdout)
    assert action["status_code_update"] is None
    assert action["header_filters"] == [] and action["rule_ids"] == []


def test_pipelined_frames_and_bad_frames_over_the_installed_agent(running):
    _, sock = running
    with connect(sock) as good:
        good.sendall(frame(b"k", 0, REQUEST) + frame(b"k", 1, b'{"a":1}') +
                     frame(b"k", 0, b"not json") + frame(b"k", 0, REQUEST))
        first = read_answer(good)
        assert json.loads(first)["status_code_update"] is None
        assert read_answer(good) == b""  # unreadable request: length 0
        assert read_answer(good) == first

        # (bytes sent, whether the module then stops sending)
        bad_inputs = [
            (b"", True),                                      # connect and close
            (b"\x01\x00\x05ab", True),                        # half a header
            (frame(b"k", 0, b"", length=0xFFFFFFFF), False),   # huge announced payload
            (frame(b"k", 2, REQUEST), False),                 # unknown command type
        ]
        for data, close_write in bad_inputs:
            with connect(sock) as bad:
                bad.sendall(data)
                if close_write:
                    bad.shutdown(socket.SHUT_WR)
                assert bad.recv(1) == b""  # closed without an answer
            good.sendall(frame(b"k", 0, REQUEST))
            assert read_answer(good) == first


def test_mavlen_match_over_tcp_and_its_usage_errors(start_agent, tmp_path):
    port = free_port()
    config = write_config(tmp_path, base_config(
        tmp_path, listen=f"127.0.0.1:{port}", extra=f"host: http://127.0.0.1:{free_port()}\n"))
    agent = start_agent("-config-file", config)
    agent.wait_for(f"[server] Agent started and listening on 127.0.0.1:{port}.")
    tool = str(binary("mavlen-match"))
    ok = subprocess.run([tool, "--agent", f"127.0.0.1:{port}", "--key", "k", "--pretty",
                         "--method", "POST", "--header", "Accept: */*", "/a?b=1"],
                        capture_output=True, text=True, timeout=30)
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.startswith("{\n  ")
    assert json.loads(ok.stdout)["rule_ids"] == []
    for args in (["--key", "k", "/x"], ["--agent", f"127.0.0.1:{port}", "--key", "k"],
                 ["--agent", f"127.0.0.1:{port}", "--bogus", "/x"]):
        bad = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
        assert bad.returncode == 2 and "Usage: mavlen-match" in bad.stderr
    refused = subprocess.run([tool, "--agent", f"127.0.0.1:{free_port()}", "--key", "k", "/x"],
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 1 and "connect to" in refused.stderr


def test_sigterm_closes_the_module_server_in_order(running):
    agent, sock = running
    assert match(sock, "unconfigured", "/x").returncode == 0
    agent.proc.terminate()
    status, err = agent.finish()
    assert status == 0, err
    lines = err.splitlines()
    stop_signal = next(i for i, l in enumerate(lines) if "[server] Stop agent: terminated" in l)
    stopping = next(i for i, l in enumerate(lines) if "[server] Stopping agent server" in l)
    accept = [i for i, l in enumerate(lines) if "[server] accept error:" in l]
    assert stop_signal < stopping
    assert len(accept) == 1 and accept[0] > stopping


def test_running_out_of_descriptors_only_pauses_accepting(start_agent, tmp_path):
    import resource
    import time

    sock = tmp_path / "agent.sock"
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(sock), extra=f"host: http://127.0.0.1:{free_port()}\n"))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    agent = start_agent("-config-file", config, preexec_fn=few_descriptors)
    agent.wait_for(f"[server] Agent started and listening on {sock}.")
    with connect(sock) as first:
        first.sendall(frame(b"k", 0, REQUEST))
        answer = read_answer(first)
        crowd = unix_crowd(sock)  # more than the agent can hold open
        agent.wait_for("[server] accept error:")
        # The connection that was open all along is still served.
        first.sendall(frame(b"k", 0, REQUEST))
        assert read_answer(first) == answer
        for s in crowd:
            s.close()
    # Once descriptors are free again, new connections are accepted and served.
    deadline = time.monotonic() + 20
    while True:
        try:
            with connect(sock) as again:
                again.sendall(frame(b"k", 0, REQUEST))
                assert read_answer(again) == answer
                break
        except (EOFError, ConnectionError, socket.timeout):
            if time.monotonic() > deadline:
                raise


@pytest.mark.parametrize("family", ["tcp", "unix"])
def test_mavlen_match_gives_up_on_a_listener_that_never_answers(tmp_path, family):
    tool = str(binary("mavlen-match"))
    help_text = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=30).stdout
    assert "--timeout S" in help_text and "(default 10" in help_text

    # A listener that accepts (the kernel does, from the backlog) and never reads nor answers.
    if family == "tcp":
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % silent.getsockname()[1]
    else:
        silent = socket.socket(socket.AF_UNIX)
        silent.bind(str(tmp_path / "silent.sock"))
        address = str(tmp_path / "silent.sock")
    with silent:
        silent.listen()
        # Without the time-out the tool would wait until the subprocess limit kills it.
        out = subprocess.run([tool, "--agent", address, "--key", "k", "--timeout", "0.5", "/x"],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 1, out.stderr
        assert f"no answer from {address} within 0.5 s (--timeout)" in out.stderr
        assert out.stdout == ""
        for bad in ("0", "-1", "soon", "1e9", "nan"):
            usage = subprocess.run([tool, "--agent", address, "--key", "k", "--timeout", bad, "/x"],
                                   capture_output=True, text=True, timeout=30)
            assert usage.returncode == 2 and "--timeout wants" in usage.stderr, bad
