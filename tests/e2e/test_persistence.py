"""The persisted rule files of the installed agent as an adversary or a careless operator leaves
them: log lines that must not show the project key, temporary files of interrupted writes, and
things that are not regular files in a persisted file's place."""
import hashlib
import os
import signal
import subprocess

import pytest

from conftest import base_config, binary, free_port, write_config

# Project keys are credentials: they must not appear in a log line.
KEY = "f3c1a9e2-5b7d-4c1e-9a8f-2d6b0e4c7a15"


def mask(key: str) -> str:
    return "project-" + hashlib.sha256(key.encode()).hexdigest()[:8]


def start(start_agent, tmp_path, project_keys=()):
    """An agent on a Unix socket, with its data directory in tmp_path/data and a management API
    that refuses connections."""
    sock = tmp_path / "agent.sock"
    keys = "[" + ", ".join(project_keys) + "]"
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(sock),
        extra=f"host: http://127.0.0.1:{free_port()}\nproject_keys: {keys}\n"))
    agent = start_agent("-debug", "-config-file", config)
    agent.wait_for(f"[server] Agent started and listening on {sock}.")
    return agent, sock


def match(sock, key, url="/old"):
    return subprocess.run([str(binary("mavlen-match")), "--agent", str(sock), "--key", key,
                           "--timeout", "20", url], capture_output=True, text=True, timeout=60)


def stop(agent):
    """Stops the agent with SIGTERM and returns everything it logged."""
    agent.proc.send_signal(signal.SIGTERM)
    status, err = agent.finish(deadline_s=20)
    assert status == 0, err
    return err


def line_with(err, text):
    lines = [line for line in err.splitlines() if text in line]
    assert lines, f"{text!r} not logged:\n{err}"
    return lines[0]


def test_first_start_logs_the_missing_files_at_info_level_with_the_key_masked(start_agent,
                                                                              tmp_path):
    agent, sock = start(start_agent, tmp_path, [KEY])
    assert match(sock, KEY).returncode == 0
    err = stop(agent)
    shown = tmp_path / "data" / mask(KEY)
    for name in ("config.dat", "rules.dat"):
        line = line_with(err, f"[client] Impossible to open the file {shown}/{name} to load data "
                              "from disk. Error: No such file or directory")
        assert "level=info" in line
    assert (tmp_path / "data" / KEY).is_dir()
    assert KEY not in err
    assert 'level=error msg="[client] Impossible' not in err


def test_temporary_files_of_interrupted_writes_are_removed_at_the_projects_start(start_agent,
                                                                                 tmp_path):
    project = tmp_path / "data" / KEY
    project.mkdir(parents=True)
    # What a kill -9 during a write leaves: the temporary copy, up to the size of the rules.
    leftovers = ["rules.dat.tmp-4242-0-0123456789ab", "config.dat.tmp-4242-1-ba9876543210"]
    for name in leftovers:
        (project / name).write_bytes(os.urandom(1 << 20))
    (project / "operator-notes.txt").write_text("not the agent's")

    agent, sock = start(start_agent, tmp_path, [KEY])
    assert match(sock, KEY).returncode == 0  # the project has started by the time it answers
    err = stop(agent)
    for name in leftovers:
        line = line_with(err, f"[client] Removed the temporary file {tmp_path / 'data'}/"
                              f"{mask(KEY)}/{name} left by an interrupted write.")
        assert "level=info" in line
    assert sorted(os.listdir(project)) == ["operator-notes.txt"]
    assert KEY not in err


def make_link_to_dev_zero(path):
    os.symlink("/dev/zero", path)


def make_fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("name,make,error", [
    ("rules.dat", make_link_to_dev_zero,
     "Impossible to open the file {shown}/rules.dat to load data from disk. Error: a symbolic "
     "link, which is not followed"),
    ("config.dat", make_link_to_dev_zero,
     "Impossible to open the file {shown}/config.dat to load data from disk. Error: a symbolic "
     "link, which is not followed"),
    ("rules.dat", make_fifo,
     "Impossible to read the file {shown}/rules.dat to load data from disk. Error: not a regular "
     "file"),
    ("config.dat", make_fifo,
     "Impossible to read the file {shown}/config.dat to load data from disk. Error: not a regular "
     "file"),
])
def test_a_persisted_file_that_is_no_regular_file_is_logged_and_ignored(start_agent, tmp_path,
                                                                       name, make, error):
    project = tmp_path / "data" / KEY
    project.mkdir(parents=True)
    make(project / name)
    # The key reaches the agent the way an attacker's frame would: not configured, first used by
    # a module frame.
    agent, sock = start(start_agent, tmp_path)
    answer = match(sock, KEY)
    assert answer.returncode == 0, answer.stderr
    err = stop(agent)  # SIGTERM is not held up by a FIFO either
    line = line_with(err, error.format(shown=tmp_path / "data" / mask(KEY)))
    assert "level=error" in line
    assert KEY not in err
