"""Shared fixtures for the end-to-end tests: locations of the installed programs and helpers to
start them with a throw-away configuration."""
import os
import pathlib
import socket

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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


import selectors
import subprocess
import time

START_LINE = "mavlen-agent (version: 2.2.6, build date: "


def write_config(directory: pathlib.Path, text: str, name: str = "agent.yml") -> pathlib.Path:
    path = directory / name
    path.write_text(text)
    return path


def base_config(tmp_path: pathlib.Path, listen: str = "127.0.0.1:0", extra: str = "") -> str:
    """A configuration that loads without problems: named instance, usable data directory."""
    return (f"instance_name: e2e\nlisten: \"{listen}\"\ndatadir: {tmp_path / 'data'}\n" + extra)


class Agent:
    """A running agent with its standard error read line by line."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.lines: list[str] = []
        self._partial = b""
        self._sel = selectors.DefaultSelector()
        self._sel.register(proc.stderr, selectors.EVENT_READ)

    def wait_for(self, text: str, deadline_s: float = 20.0) -> str:
        """Returns the first stderr line holding `text`; fails when the process ends first."""
        for line in self.lines:
            if text in line:
                return line
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if not self._sel.select(timeout=0.2):
                continue
            # Raw reads: a buffered readline would keep lines that arrived together out of the
            # selector's sight.
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                break
            self._partial += chunk
            *complete, self._partial = self._partial.split(b"\n")
            found = None
            for raw in complete:
                line = raw.decode(errors="replace") + "\n"
                self.lines.append(line)
                if found is None and text in line:
                    found = line
            if found is not None:
                return found
        pytest.fail(f"{text!r} not logged; stderr so far:\n" + "".join(self.lines))

    def finish(self, deadline_s: float = 20.0) -> tuple[int, str]:
        rest = self.proc.communicate(timeout=deadline_s)[1]
        return self.proc.returncode, "".join(self.lines) + self._partial.decode(errors="replace") + rest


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
