"""The running agent: signals, Unix-domain listener, systemd socket activation."""
import os
import signal
import socket
import stat
import subprocess

import pytest

from conftest import START_LINE, base_config, binary, run_agent, write_config


@pytest.mark.parametrize("sig,text", [
    (signal.SIGTERM, "terminated"),
    (signal.SIGINT, "interrupt"),
    (signal.SIGHUP, "hangup"),
])
def test_each_signal_stops_the_agent_with_status_0(start_agent, tmp_path, sig, text):
    config = write_config(tmp_path, base_config(tmp_path))
    agent = start_agent("-debug", "-config-file", config)
    line = agent.wait_for(START_LINE)
    assert line.startswith('time="') and "level=info" in line
    assert line.rstrip("\n").endswith("instance_name=e2e")
    agent.proc.send_signal(sig)
    status, err = agent.finish()
    assert status == 0, err
    assert f'level=debug msg="[server] Stop agent: {text}" instance_name=e2e' in err


def wait_for_socket(path, deadline_s=20.0):
    import time
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    pytest.fail(f"no socket at {path}")


@pytest.mark.parametrize("prefix", ["unix://", ""])
def test_unix_listener_replaces_old_file_with_world_writable_socket(start_agent, tmp_path, prefix):
    path = tmp_path / "agent.sock"
    path.write_text("stale")
    config = write_config(tmp_path, base_config(tmp_path, listen=f"{prefix}{path}"))
    agent = start_agent("-config-file", config)
    agent.wait_for(START_LINE)
    wait_for_socket(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o777
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(str(path))
    agent.proc.terminate()
    assert agent.finish()[0] == 0


def activated(agent_bin, sock_fd, args, env_extra=None, **kwargs):
    """Runs the agent with `sock_fd` as descriptor 3 and LISTEN_PID set to the agent's own pid."""
    env = {**os.environ, "LISTEN_FDS": "1", **(env_extra or {})}

    def child():
        os.dup2(sock_fd, 3)
        os.set_inheritable(3, True)

    cmd = ["sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"', str(agent_bin), *map(str, args)]
    # Python descriptors are not inherited across exec; only the dup2 target (3) is.
    return subprocess.Popen(cmd, env=env, preexec_fn=child, close_fds=False,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_socket_activation_uses_the_inherited_tcp_socket(agent_bin, tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        port = sock.getsockname()[1]
        # The test keeps its copy open, so a new socket on the same address could not be bound:
        # success proves the inherited one was taken.
        cases = [(f"127.0.0.1:{port}", 0), (f"localhost:{port}", 1)]
        for listen, want in cases:
            config = write_config(tmp_path, base_config(tmp_path, listen=listen))
            proc = activated(agent_bin, sock.fileno(), ["-test", "-config-file", config])
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == want, (listen, err)


def test_socket_activation_serves_after_the_manager_lets_go(agent_bin, tmp_path, start_agent):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    port = sock.getsockname()[1]
    config = write_config(tmp_path, base_config(tmp_path, listen=f"127.0.0.1:{port}"))
    proc = activated(agent_bin, sock.fileno(), ["-config-file", config])
    sock.close()
    try:
        while START_LINE not in proc.stderr.readline():
            assert proc.poll() is None
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            pass  # the agent holds the only listening socket on this port
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        assert proc.returncode == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_socket_activation_unix_matches_only_the_exact_text(agent_bin, tmp_path):
    path = tmp_path / "a.sock"
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(path))
        sock.listen()
        inode = os.stat(path).st_ino
        # The plain path equals the inherited socket's address: used, file untouched.
        config = write_config(tmp_path, base_config(tmp_path, listen=str(path)))
        proc = activated(agent_bin, sock.fileno(), ["-test", "-config-file", config])
        assert proc.communicate(timeout=60) and proc.returncode == 0
        assert os.stat(path).st_ino == inode
        # unix:// + path is another text: a new socket replaces the file.
        config = write_config(tmp_path, base_config(tmp_path, listen=f"unix://{path}"))
        proc = activated(agent_bin, sock.fileno(), ["-test", "-config-file", config])
        assert proc.communicate(timeout=60) and proc.returncode == 0
        assert os.stat(path).st_ino != inode


def test_inherited_descriptor_that_is_no_listening_socket_is_not_used(agent_bin, tmp_path):
    with open(tmp_path / "plain-file", "w") as f, socket.socket() as unconnected:
        for fd in (f.fileno(), unconnected.fileno()):
            config = write_config(tmp_path, base_config(tmp_path))
            proc = activated(agent_bin, fd, ["-test", "-config-file", config])
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err


def test_broken_activation_environment_counts_one_and_opens_nothing(agent_bin, tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        config = write_config(tmp_path, base_config(tmp_path))
        proc = activated(agent_bin, sock.fileno(), ["-test", "-config-file", config],
                         env_extra={"LISTEN_FDS": "many"})
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 1, err
        assert "take over inherited sockets" in err
        assert "Cannot create listener" not in err


def test_activation_for_another_process_is_ignored(agent_bin, tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        port = sock.getsockname()[1]
        config = write_config(tmp_path, base_config(tmp_path, listen=f"127.0.0.1:{port}"))
        env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID="1")
        proc = subprocess.run([str(agent_bin), "-test", "-config-file", str(config)], env=env,
                              pass_fds=(sock.fileno(),), capture_output=True, text=True,
                              timeout=60)
        # Not ours: a new socket is opened, and that address is taken by the test.
        assert proc.returncode == 1, proc.stderr


def test_a_live_unix_socket_is_an_address_in_use_for_test_mode_and_a_second_agent(
        start_agent, agent_bin, tmp_path):
    path = tmp_path / "agent.sock"
    config = write_config(tmp_path, base_config(tmp_path, listen=str(path)))
    running = start_agent("-config-file", config)
    running.wait_for(f"[server] Agent started and listening on {path}.")
    inode = os.stat(path).st_ino
    in_use = f"Cannot create listener:  listen unix {path}: bind: Address already in use"

    checked = run_agent(agent_bin, "-test", "-config-file", config)
    assert checked.returncode == 1, checked.stderr
    assert in_use in checked.stderr
    second = run_agent(agent_bin, "-config-file", config)
    assert second.returncode == 1, second.stderr
    assert in_use in second.stderr

    # The running agent kept its socket and still answers.
    assert os.stat(path).st_ino == inode
    answer = subprocess.run([str(binary("mavlen-match")), "--agent", str(path), "--key", "k",
                             "--timeout", "20", "/x"], capture_output=True, text=True, timeout=60)
    assert answer.returncode == 0, answer.stderr
    running.proc.terminate()
    assert running.finish()[0] == 0

    # Nothing accepts on the file it left: a stale file, replaced.
    assert run_agent(agent_bin, "-test", "-config-file", config).returncode == 0
