"""Shared fixtures for the end-to-end tests: locations of the installed programs and helpers to
start them with a throw-away configuration."""
import os
import pathlib
import selectors
import socket
import subprocess
import time

import pytest

PREFIX = pathlib.Path(os.environ.get("MAVLEN_PREFIX", "build/release/stage")).resolve()
SOURCE_DIR = pathlib.Path(os.environ.get("MAVLEN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


def binary(name: str) -> pathlib.Path:
    path = PREFIX / "bin" / name
    if not path.exists():
        pytest.fail(f"{path} is not installed; run the e2e_install test first")
    return path


@pytest.fixture
def agent_bin() -> pathlib.Path:
    return binary("mavlen-agent")


_HANDED_OUT: set[int] = set()


def free_port() -> int:
    """A port nothing listens on now and that no earlier call has returned: the kernel may give
    the same free port to two binds in a row, and a test that asks for several ports (a proxy's
    and the metrics server's) must get different ones."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _HANDED_OUT:
            _HANDED_OUT.add(port)
            return port
    pytest.fail("no free port that was not handed out already")


def wait_until(probe, what, deadline_s=30.0, interval_s=0.2):
    """Returns probe()'s first true value; fails the test when `deadline_s` passes first."""
    end = time.monotonic() + deadline_s
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(interval_s)


class LocalApi:
    """mavlen-api-local on a free port, serving `projects` (project key -> rules file) and
    appending the log batches it receives to `logs`. Its standard error goes to a file, so that a
    chatty API never blocks on a full pipe; stop() returns it."""

    def __init__(self, tmp_path: pathlib.Path, projects: dict):
        self.logs = tmp_path / "received-logs.jsonl"
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._stderr = tmp_path / "api-local.err"
        args = [binary("mavlen-api-local"), "--listen", f"127.0.0.1:{self.port}"]
        for key, rules in projects.items():
            args += ["--project", f"{key}={rules}"]
        args += ["--log-output", str(self.logs)]
        with open(self._stderr, "w") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("mavlen-api-local did not start")
                time.sleep(0.05)

    def stop(self) -> str:
        """Ends the API (again: no harm) and returns what it wrote to standard error."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=20)
        return self._stderr.read_text()


def unix_crowd(path, count: int = 100) -> list:
    """Opens `count` non-blocking connections to the Unix socket at `path` without waiting for
    them to be accepted: more than a process with a small descriptor limit can hold open."""
    crowd = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect(str(path))
        except BlockingIOError:
            pass
        crowd.append(s)
    return crowd


START_LINE = "mavlen-agent (version: 2.2.6, build date: "


def write_config(directory: pathlib.Path, text: str, name: str = "agent.yml") -> pathlib.Path:
    path = directory / name
    path.write_text(text)
    return path


def base_config(tmp_path: pathlib.Path, listen: str = "127.0.0.1:0", extra: str = "") -> str:
    """A configuration that loads without problems: named instance, usable data directory."""
    return (f"instance_name: e2e\nlisten: \"{listen}\"\ndatadir: {tmp_path / 'data'}\n" + extra)


class Agent:
    """A running agent with its standard error read line by line.

    Standard error is read from the descriptor itself, never through the pipe's text wrapper:
    a wrapper's read-ahead would keep lines that neither the selector below nor communicate()
    in finish() ever sees."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.lines: list[str] = []
        self._partial = b""
        self._fd = proc.stderr.fileno()
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._fd, selectors.EVENT_READ)

    def _read_some(self) -> bool:
        """Reads what is available into complete lines; False at the end of the stream."""
        chunk = os.read(self._fd, 65536)
        if not chunk:
            return False
        *complete, self._partial = (self._partial + chunk).split(b"\n")
        self.lines.extend(line.decode(errors="replace") + "\n" for line in complete)
        return True

    def wait_for(self, text: str, deadline_s: float = 20.0) -> str:
        """Returns the first stderr line holding `text`; fails when the process ends first."""
        seen = 0
        end = time.monotonic() + deadline_s
        while True:
            for line in self.lines[seen:]:
                if text in line:
                    return line
            seen = len(self.lines)
            if time.monotonic() >= end:
                break
            if self._sel.select(timeout=0.2) and not self._read_some():
                break
        pytest.fail(f"{text!r} not logged; stderr so far:\n" + "".join(self.lines))

    def finish(self, deadline_s: float = 20.0) -> tuple[int, str]:
        rest = self.proc.communicate(timeout=deadline_s)[1]
        return (self.proc.returncode,
                "".join(self.lines) + self._partial.decode(errors="replace") + rest)


@pytest.fixture
def start_agent(agent_bin):
    """Starts the agent with arguments; stops whatever is still running at the end."""
    started: list[Agent] = []

    def start(*args, **kwargs) -> Agent:
        proc = subprocess.Popen([str(agent_bin), *map(str, args)], stderr=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, **kwargs)
        agent = Agent(proc)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()


def run_agent(agent_bin, *args, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(agent_bin), *map(str, args)], capture_output=True, text=True,
                          timeout=60, **kwargs)
