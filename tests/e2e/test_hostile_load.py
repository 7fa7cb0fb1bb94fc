"""The agent under hostile load: frames for new keys during shutdown, many unknown keys against a
descriptor limit, a flood of log entries while the API is slow, an API that never answers."""
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import base_config, binary, write_config
from fake_api import FakeApi, SilentApi

REQUEST = (b'{"path_and_query":{"path_and_query":"/old","path_and_query_matching":null,'
           b'"skipped_query_params":null,"original":"/old"},"path_and_query_v2":"/old",'
           b'"host":"example.org","scheme":"https","method":"GET","headers":[]}')


def frame(key: str, command: int, payload: bytes) -> bytes:
    token = key.encode()
    return bytes([1, 0, len(token)]) + token + struct.pack(">HI", command, len(payload)) + payload


def read_answer(sock: socket.socket) -> bytes | None:
    """The action JSON of one answer; None when the agent closed the connection."""
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    (length,) = struct.unpack(">I", head)
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return body


class FileAgent:
    """An agent whose standard error goes to a file, so that a flood of log lines never blocks
    it on a full pipe."""

    def __init__(self, args: list[str], err_path, prefix: list[str]):
        self.err_path = err_path
        self.proc = subprocess.Popen([*prefix, str(binary("mavlen-agent")), *args],
                                     stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))

    def err(self) -> str:
        return self.err_path.read_text()

    def wait_for(self, text: str, deadline_s: float = 20.0) -> str:
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            for line in self.err().splitlines():
                if text in line:
                    return line
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        pytest.fail(f"{text!r} not logged; stderr so far:\n" + self.err()[-5000:])

    def finish(self, deadline_s: float = 60.0) -> tuple[int, str]:
        self.proc.wait(timeout=deadline_s)
        return self.proc.returncode, self.err()


# Agents started by this module's tests, killed at the end of each test if still running.
STARTED: list[FileAgent] = []


@pytest.fixture(autouse=True)
def _kill_started():
    yield
    while STARTED:
        agent = STARTED.pop()
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()


def start(tmp_path, api_url, extra="", prlimit=None):
    """The agent on a Unix socket with debug logging; under `prlimit --nofile=SOFT:HARD` when
    `prlimit` is given (prlimit executes the agent in its own process: the pid is the agent's)."""
    sock = tmp_path / "agent.sock"
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(sock), extra=f"host: {api_url}\npersist: false\n" + extra))
    prefix = [] if prlimit is None else ["prlimit", f"--nofile={prlimit}", "--"]
    agent = FileAgent(["-debug", "-config-file", str(config)], tmp_path / "agent.err", prefix)
    STARTED.append(agent)
    agent.wait_for(f"[server] Agent started and listening on {sock}.")
    return agent, sock


def connect(path) -> socket.socket:
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(path))
    s.settimeout(30)
    return s


def proc_counts(pid: int) -> tuple[int, int, int]:
    """Threads, open descriptors and resident kB of a process."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss


def flood_new_keys(path, prefix: str, stop: threading.Event, shutting_down: threading.Event,
                   late: list[str], lock: threading.Lock):
    """Sends match frames for ever new keys until the agent closes the connection; keys sent
    after `shutting_down` was set go into `late`."""
    try:
        s = connect(path)
    except OSError:
        return
    n = 0
    with s:
        while not stop.is_set():
            key = f"{prefix}-{n}"
            n += 1
            after = shutting_down.is_set()
            try:
                s.sendall(frame(key, 0, REQUEST))
            except OSError:
                return
            if after:
                with lock:
                    late.append(key)
            try:
                if read_answer(s) is None:
                    return
            except OSError:
                return


@pytest.mark.parametrize("round_", range(6))
def test_frames_for_new_keys_during_shutdown_create_no_agent(tmp_path, round_):
    api = FakeApi("refuse")
    try:
        agent, sock = start(tmp_path, api.url)
        stop, shutting_down = threading.Event(), threading.Event()
        late: list[str] = []
        lock = threading.Lock()
        workers = [threading.Thread(target=flood_new_keys,
                                    args=(sock, f"r{round_}c{i}", stop, shutting_down, late, lock))
                   for i in range(6)]
        for w in workers:
            w.start()
        time.sleep(0.5)
        agent.proc.send_signal(signal.SIGTERM)
        # Generous: on a loaded machine the flood of frames slows the start of the shutdown.
        agent.wait_for("[server] Stopping agent server", deadline_s=60.0)
        shutting_down.set()
        status, err = agent.finish()
        stop.set()
        for w in workers:
            w.join(30)
        assert status == 0, err
        for bad in ("pure virtual", "Sanitizer", "terminate called"):
            assert bad not in err
        # Frames sent once shutdown had begun created no agent: no API call names their keys.
        assert not (set(late) & api.seen_keys())
    finally:
        api.stop()


def test_thousand_unknown_keys_cost_no_thread_or_descriptor_each(tmp_path):
    api = FakeApi("refuse")
    try:
        # The usual soft limit with a higher hard one: the agent raises its soft limit itself.
        agent, sock = start(tmp_path, api.url, prlimit="1024:4096")
        with open(f"/proc/{agent.proc.pid}/limits") as f:
            limits = [l for l in f if l.startswith("Max open files")][0].split()
        assert limits[3:5] == ["4096", "4096"]

        with connect(sock) as s:
            s.sendall(frame("warm-up", 0, REQUEST))
            assert read_answer(s) is not None
            threads0, fds0, _ = proc_counts(agent.proc.pid)
            for i in range(999):  # with the warm-up key: 1,000 unknown keys, the default limit
                s.sendall(frame(f"unknown-{i}", 0, REQUEST))
                assert b'"status_code_update":null' in read_answer(s)
        # Every key reaches the API once and is refused; the agents then wait (backing off)
        # without a thread or a descriptor of their own.
        deadline = time.monotonic() + 30
        while len(api.seen_keys()) < 1000 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert api.seen_keys() == {"warm-up", *(f"unknown-{i}" for i in range(999))}
        while time.monotonic() < deadline:
            threads1, fds1, _ = proc_counts(agent.proc.pid)
            if fds1 - fds0 < 30:
                break
            time.sleep(0.2)
        assert threads1 - threads0 < 10, (threads0, threads1)
        assert fds1 - fds0 < 30, (fds0, fds1)
        assert len(api.keys) == 1000  # no key was asked twice
        # The module listener still accepts and answers.
        with connect(sock) as s:
            s.sendall(frame("unknown-0", 0, REQUEST))
            assert read_answer(s) is not None
        agent.proc.send_signal(signal.SIGTERM)
        status, err = agent.finish()
        assert status == 0, err
        assert "accept error: Too many open files" not in err
    finally:
        api.stop()


def test_keys_past_max_unconfigured_projects_get_the_empty_action(tmp_path):
    api = FakeApi("refuse")
    try:
        agent, sock = start(tmp_path, api.url,
                            extra="max_unconfigured_projects: 5\nproject_keys: [configured]\n")
        with connect(sock) as s:
            for i in range(12):
                s.sendall(frame(f"k{i}", 0, REQUEST))
                assert b'"status_code_update":null' in read_answer(s)
            s.sendall(frame("k20", 1, b'{"url":"/x"}'))  # a log entry for a refused key
            s.sendall(frame("k0", 0, REQUEST))           # an existing agent still answers
            assert read_answer(s) is not None
        deadline = time.monotonic() + 20
        want = {"configured", "k0", "k1", "k2", "k3", "k4"}
        while api.seen_keys() != want and time.monotonic() < deadline:
            time.sleep(0.2)
        assert api.seen_keys() == want
        agent.proc.send_signal(signal.SIGTERM)
        status, err = agent.finish()
        assert status == 0, err
        warnings = [l for l in err.splitlines() if "max_unconfigured_projects" in l]
        assert len(warnings) == 1 and "level=warning" in warnings[0], warnings
        for i in range(5, 12):
            assert f"k{i}" not in warnings[0]
    finally:
        api.stop()


def test_log_flood_while_the_api_is_slow_stays_bounded(tmp_path):
    api = FakeApi("serve")
    try:
        agent, sock = start(tmp_path, api.url,
                            extra="project_keys: [logged]\nlogging: true\n")
        agent.wait_for("[harvester] The logs feature has been enabled.")
        _, _, rss0 = proc_counts(agent.proc.pid)
        entry = b'{"url":"/' + b"x" * 1000 + b'"}'
        batch = frame("logged", 1, entry) * 1000
        with connect(sock) as s:
            for _ in range(200):
                s.sendall(batch)
            s.sendall(frame("logged", 0, REQUEST))
            assert read_answer(s) is not None  # every entry before it has been taken
        _, _, rss1 = proc_counts(agent.proc.pid)
        # 200 MB of entries: the buffer keeps 32 MiB and drops the rest.
        assert (rss1 - rss0) < 160 * 1024, (rss0, rss1)
        agent.wait_for("log entries have been dropped", deadline_s=30)
        agent.proc.send_signal(signal.SIGHUP)
        status, err = agent.finish()
        assert status == 0, err
    finally:
        api.stop()


def test_shutdown_does_not_wait_for_an_api_that_never_answers(tmp_path):
    api = SilentApi()
    try:
        agent, _ = start(tmp_path, api.url, extra="project_keys: [hung]\n")
        assert api.accepted.wait(20)
        agent.wait_for("[client] Start instance updating.")
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        status, err = agent.finish()
        elapsed = time.monotonic() - started
        assert status == 0, err
        # The API client's time-out is 30 s; the transfer in flight is cancelled instead.
        assert elapsed < 10, elapsed
    finally:
        api.stop()
