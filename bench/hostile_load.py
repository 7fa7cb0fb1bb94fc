"""Cost of the agent under hostile load, measured on an installed build:

  1. threads, descriptors and RSS before and after module frames for 1,000 unknown keys (the API
     refuses them all);
  2. RSS growth after 200,000 log frames of 1 KB for a logging project whose API never answers
     log batches;
  3. time from SIGTERM to exit while the API accepts connections and never answers.

Usage: python3 bench/hostile_load.py [PREFIX]   (default build/release/stage)
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from fake_api import FakeApi, SilentApi  # noqa: E402
from test_hostile_load import REQUEST, connect, frame, proc_counts, read_answer  # noqa: E402

PREFIX = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release/stage").resolve()


def start(tmp: pathlib.Path, api_url: str, extra: str = ""):
    sock = tmp / "agent.sock"
    config = tmp / "agent.yml"
    config.write_text(f'instance_name: bench\nlisten: "{sock}"\ndatadir: {tmp / "data"}\n'
                      f"persist: false\nhost: {api_url}\n" + extra)
    err = open(tmp / "agent.err", "w")
    proc = subprocess.Popen(["prlimit", "--nofile=1024:4096", "--",
                             str(PREFIX / "bin" / "mavlen-agent"), "-config-file", str(config)],
                            stdout=subprocess.DEVNULL, stderr=err)
    while not sock.exists():
        if proc.poll() is not None:
            sys.exit("agent ended: " + (tmp / "agent.err").read_text())
        time.sleep(0.05)
    time.sleep(0.3)
    return proc, sock


def unknown_keys():
    api = FakeApi("refuse")
    with tempfile.TemporaryDirectory() as d:
        proc, sock = start(pathlib.Path(d), api.url)
        before = proc_counts(proc.pid)
        with connect(sock) as s:
            for i in range(1000):
                s.sendall(frame(f"unknown-{i}", 0, REQUEST))
                read_answer(s)
        deadline = time.monotonic() + 30
        while len(api.seen_keys()) < 1000 and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(2)  # the refused transfers end; agents wait for their back-off
        after = proc_counts(proc.pid)
        calls_before = len(api.keys)
        time.sleep(20)  # one update period
        calls = len(api.keys) - calls_before
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
    api.stop()
    print(f"1,000 unknown keys: threads {before[0]} -> {after[0]}, descriptors {before[1]} -> "
          f"{after[1]}, RSS {before[2] // 1024} -> {after[2] // 1024} MB, API calls in the next "
          f"20 s: {calls}")


def log_flood():
    api = FakeApi("serve")
    with tempfile.TemporaryDirectory() as d:
        proc, sock = start(pathlib.Path(d), api.url, "project_keys: [logged]\nlogging: true\n")
        time.sleep(1)  # the first instance update switches logging on
        before = proc_counts(proc.pid)[2]
        entry = b'{"url":"/' + b"x" * 1000 + b'"}'
        batch = frame("logged", 1, entry) * 1000
        with connect(sock) as s:
            for _ in range(200):
                s.sendall(batch)
            s.sendall(frame("logged", 0, REQUEST))
            read_answer(s)
        after = proc_counts(proc.pid)[2]
        time.sleep(6)  # a flush has started (and waits for the API)
        flushing = proc_counts(proc.pid)[2]
        t0 = time.monotonic()
        proc.send_signal(signal.SIGHUP)
        proc.wait(60)
        stop = time.monotonic() - t0
    api.stop()
    print(f"200,000 log frames of 1 KB: RSS {before // 1024} -> {after // 1024} MB "
          f"(+{(after - before) // 1024} MB), {flushing // 1024} MB during the flush; SIGHUP to "
          f"exit {stop:.2f} s with the flush waiting on the API")


def hung_api():
    api = SilentApi()
    with tempfile.TemporaryDirectory() as d:
        proc, _ = start(pathlib.Path(d), api.url, "project_keys: [hung]\n")
        api.accepted.wait(20)
        time.sleep(0.5)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        print(f"SIGTERM with an API that never answers: exit {proc.returncode} after "
              f"{time.monotonic() - t0:.2f} s")
    api.stop()


if __name__ == "__main__":
    unknown_keys()
    log_flood()
    hung_api()
