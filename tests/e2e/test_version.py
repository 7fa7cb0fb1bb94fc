import subprocess


def test_version_prints_exactly_the_version(agent_bin):
    out = subprocess.run([agent_bin, "--version"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout == "2.2.6\n"
