"""Exit statuses of the agent: command-line errors, configuration errors, test mode counts."""
import re
import resource
import socket

import pytest

from conftest import base_config, run_agent, write_config

DATE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


@pytest.mark.parametrize("args,error", [
    (["-nonsense"], "flag provided but not defined: -nonsense"),
    (["--config-file"], "flag needs an argument: -config-file"),
    (["-debug=maybe"], "invalid boolean value"),
    (["-h"], None),
    (["--help"], None),
])
def test_command_line_errors_exit_2_with_usage(agent_bin, args, error):
    out = run_agent(agent_bin, *args)
    assert out.returncode == 2
    if error:
        assert error in out.stderr
    assert f"Usage of {agent_bin}:" in out.stderr
    for help_text in ("Enable debug mode", "Show version and exit",
                      "Use this option to explicitly pass a configuration file",
                      "Test config and exit, return non zero exit code if there is an error in "
                      "the config"):
        assert help_text in out.stderr


@pytest.mark.parametrize("text,error", [
    ("listen: [unclosed\n", "While parsing config: "),
    ("log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:514\n",
     'the log.syslog configuration directive requires correct "network", "address" and '
     '"level" subkeys to be set'),
    ("log:\n  file:\n    level: ''\n", 'the "level" configuration directive is required in log.file'),
    ("log:\n  file:\n    level: info\n", 'the "path" configuration directive is required in log.file'),
    ("cache: plenty\n", "'cache'"),
    ("persist_key: tooshort\n", "'persist_key' must be exactly 32 bytes long"),
])
@pytest.mark.parametrize("mode", [[], ["-test"]])
def test_configuration_errors_exit_1_with_dated_line(agent_bin, tmp_path, text, error, mode):
    path = write_config(tmp_path, text)
    out = run_agent(agent_bin, *mode, "-config-file", path)
    assert out.returncode == 1
    assert DATE_PREFIX.match(out.stderr), out.stderr
    assert error in out.stderr
    assert len(out.stderr.splitlines()) == 1


def test_unreadable_configuration_file_exits_1(agent_bin, tmp_path):
    out = run_agent(agent_bin, "-config-file", tmp_path / "missing.yml")
    assert out.returncode == 1
    assert str(tmp_path / "missing.yml") in out.stderr


def busy_port() -> socket.socket:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def test_test_mode_counts_problems(agent_bin, tmp_path):
    with busy_port() as taken:
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        cases = [
            # (configuration, expected status)
            (base_config(tmp_path), 0),
            (f"listen: 127.0.0.1:0\ndatadir: {tmp_path / 'd2'}\n", 1),  # no instance_name
            (f"listen: 127.0.0.1:0\ndatadir: {tmp_path / 'no/such'}\n", 2),  # and no datadir
            (base_config(tmp_path, listen=busy), 1),
            (base_config(tmp_path, extra=f"metrics_server: {busy}\n"), 1),
            (base_config(tmp_path, extra="metrics_server: 127.0.0.1:0\n"), 0),
            (base_config(tmp_path, listen=busy, extra=(
                f"metrics_server: {busy}\nproxies:\n  - listen: {busy}\n"
                "  - listen: unix://relative.sock\n  - listen: 127.0.0.1:0\n")), 4),
        ]
        for text, want in cases:
            path = write_config(tmp_path, text)
            out = run_agent(agent_bin, "-test", "-config-file", path)
            assert out.returncode == want, (text, out.stderr)
            assert "mavlen-agent (version: 2.2.6, build date: " in out.stderr
        out = run_agent(agent_bin, "-test", "-config-file",
                        write_config(tmp_path, base_config(tmp_path, listen=busy)))
        assert "Cannot create listener:  listen tcp " + busy in out.stderr


def test_busy_module_listener_ends_normal_mode_with_1(agent_bin, tmp_path):
    with busy_port() as taken:
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        out = run_agent(agent_bin, "-config-file",
                        write_config(tmp_path, base_config(tmp_path, listen=busy)))
    assert out.returncode == 1
    assert "level=error" in out.stderr and "Cannot create listener:" in out.stderr


def test_bad_tls_files_are_logged_but_not_counted(agent_bin, tmp_path):
    (tmp_path / "cert.pem").write_text("not a certificate")
    text = base_config(tmp_path, extra=(
        "proxies:\n  - listen: 127.0.0.1:0\n    forward: http://127.0.0.1:1\n"
        f"    tls_cert_file: {tmp_path / 'cert.pem'}\n    tls_key_file: {tmp_path / 'key.pem'}\n"))
    out = run_agent(agent_bin, "-test", "-config-file", write_config(tmp_path, text))
    assert out.returncode == 0, out.stderr
    assert "level=error" in out.stderr and "tls: load certificate" in out.stderr


def test_log_file_receives_entries(agent_bin, tmp_path):
    log = tmp_path / "logs" / "nested" / "agent.log"
    text = base_config(tmp_path, extra=f"log:\n  file:\n    level: info\n    path: {log}\n")
    out = run_agent(agent_bin, "-test", "-config-file", write_config(tmp_path, text))
    assert out.returncode == 0, out.stderr
    line = log.read_text()
    assert 'msg="mavlen-agent (version: 2.2.6, build date: ' in line
    assert line.rstrip("\n").endswith(" instance_name=e2e")


def alias_bomb() -> str:
    """Nine levels of ten aliases each: about 400 bytes that stand for 10^9 values."""
    lines = ["l0: &l0 [" + ", ".join(["lol"] * 10) + "]"]
    for level in range(1, 9):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 10) + "]")
    return "\n".join(lines) + "\n"


def limited_memory():
    # Without the document bounds these inputs take the machine's memory before they fail.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.parametrize("source,error", [
    ("z: &a [*a]\n",
     "While parsing config: line 1: an alias refers to a node that contains it (alias cycle)"),
    ("instance_name: e2e\nproxies: &p\n  - listen: 127.0.0.1:0\n    nested: *p\n",
     "(alias cycle)"),
    (alias_bomb(), "While parsing config: line "),
    ("/dev/zero", "read /dev/zero: the file is longer than 262144 bytes, the limit of a "
                  "configuration file"),
])
@pytest.mark.parametrize("mode", [[], ["-test"]])
def test_hostile_configuration_files_exit_1_with_a_clear_line(agent_bin, tmp_path, source, error,
                                                              mode):
    path = source if source.startswith("/dev/") else write_config(tmp_path, source)
    out = run_agent(agent_bin, *mode, "-config-file", path, preexec_fn=limited_memory)
    assert out.returncode == 1, out.stderr[-2000:]
    assert DATE_PREFIX.match(out.stderr), out.stderr[-2000:]
    assert error in out.stderr
    assert len(out.stderr.splitlines()) == 1


def test_ports_out_of_range_are_refused_and_counted(agent_bin, tmp_path):
    proxy = "proxies:\n  - listen: 127.0.0.1:65536\n    forward: http://127.0.0.1:1\n"
    cases = [
        # (configuration, expected -test status, expected error)
        (base_config(tmp_path, listen="127.0.0.1:99999"), 1,
         'listen tcp 127.0.0.1:99999: invalid port 99999: a port number is at most 65535'),
        (base_config(tmp_path, listen=":65536"), 1, 'listen tcp :65536: invalid port 65536'),
        (base_config(tmp_path, extra="metrics_server: 127.0.0.1:70000\n"), 1,
         'listen tcp 127.0.0.1:70000: invalid port 70000'),
        (base_config(tmp_path, extra=proxy), 1, 'listen tcp 127.0.0.1:65536: invalid port'),
        (base_config(tmp_path, listen="127.0.0.1:99999",
                     extra="metrics_server: 127.0.0.1:70000\n" + proxy), 3,
         "listen tcp 127.0.0.1:99999: invalid port 99999"),
    ]
    for text, want, error in cases:
        out = run_agent(agent_bin, "-test", "-config-file", write_config(tmp_path, text))
        assert out.returncode == want, (text, out.stderr)
        assert "level=error" in out.stderr and "Cannot create listener:  " + error in out.stderr

    # Outside test mode a module listener that cannot be opened ends the agent.
    out = run_agent(agent_bin, "-config-file",
                    write_config(tmp_path, base_config(tmp_path, listen="127.0.0.1:99999")))
    assert out.returncode == 1, out.stderr
    assert 'invalid port 99999:' in out.stderr
