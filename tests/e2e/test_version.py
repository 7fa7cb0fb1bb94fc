import subprocess

from conftest import run_agent, write_config


def test_version_prints_exactly_the_version(agent_bin):
    out = subprocess.run([agent_bin, "--version"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout == "2.2.6\n"


def test_version_ignores_a_broken_configuration(agent_bin, tmp_path):
    broken = write_config(tmp_path, "listen: [unclosed\nlog: {syslog: {}}\n")
    for args in (["-version", "--config-file", broken], ["--config-file", broken, "--version"]):
        out = run_agent(agent_bin, *args)
        assert (out.returncode, out.stdout, out.stderr) == (0, "2.2.6\n", "")
