"""The agent's own log: entries reach standard error and the log file before the process ends,
problems with the log settings are logged errors, and an orderly stop logs no error."""
import signal

from conftest import START_LINE, base_config, run_agent, write_config


def test_entries_logged_just_before_exit_are_written(agent_bin, tmp_path):
    # -test logs the start line and returns at once: only the flush at exit can write it.
    log = tmp_path / "logs" / "agent.log"
    text = base_config(tmp_path, extra=f"log:\n  file:\n    level: info\n    path: {log}\n")
    for _ in range(5):
        out = run_agent(agent_bin, "-test", "-config-file", write_config(tmp_path, text))
        assert out.returncode == 0, out.stderr
        assert START_LINE in out.stderr
    # One line per run in the file, each whole, in order of the runs.
    lines = log.read_text().splitlines()
    assert len(lines) == 5 and all(START_LINE in line for line in lines)


def test_a_bad_log_file_level_is_a_logged_error_not_a_line_on_stdout(agent_bin, tmp_path):
    log = tmp_path / "agent.log"
    text = base_config(tmp_path, extra=f"log:\n  file:\n    level: loud\n    path: {log}\n")
    out = run_agent(agent_bin, "-test", "-config-file", write_config(tmp_path, text))
    assert out.stdout == ""
    errors = [l for l in out.stderr.splitlines() if "level=error" in l]
    assert len(errors) == 1, out.stderr
    assert '[logger] the log.file level \\"loud\\" is not a valid level name' in errors[0]
    assert errors[0].endswith(" instance_name=e2e")
    assert START_LINE in out.stderr
    assert not log.exists()


def test_an_orderly_stop_logs_no_error(start_agent, tmp_path):
    config = write_config(tmp_path, base_config(tmp_path))
    agent = start_agent("-config-file", config)
    agent.wait_for(START_LINE)
    agent.proc.send_signal(signal.SIGTERM)
    status, err = agent.finish()
    assert status == 0, err
    assert "level=error" not in err, err
    # The accept loop still says how it ended, as information.
    accept = [l for l in err.splitlines() if "[server] accept error:" in l]
    assert len(accept) == 1 and "level=info" in accept[0], err
