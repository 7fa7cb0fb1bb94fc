"""Module frames against an installed agent that fetches its rules from mavlen-api-local: rules
arriving, agents created by frames, log entries reaching the API, persisted rules."""
import json
import subprocess

import pytest

from conftest import LocalApi, base_config, binary, wait_until, write_config

KEY = "shop-key"
RULES = json.dumps({"hydra:member": [
    {"id": "redirect-old", "source": {"path": "/old"}, "target": "/new", "redirect_code": 301,
     "rank": 1},
    {"id": "shout", "source": {"path": "/p/@name"}, "target": "/people/@name", "redirect_code": 302,
     "rank": 1, "markers": [{"name": "name", "regex": "[a-z]+",
                             "transformers": [{"type": "uppercase"}]}]},
    {"id": "cache", "source": {"path": "/style.css"}, "rank": 1,
     "header_filters": [{"action": "add", "header": "Cache-Control", "value": "max-age=60"}]},
]})


@pytest.fixture
def api(tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_text(RULES)
    a = LocalApi(tmp_path, {KEY: rules})
    yield a
    a.stop()


def start(start_agent, tmp_path, api_url, project_keys):
    sock = tmp_path / "agent.sock"
    keys = json.dumps(project_keys)
    config = write_config(tmp_path, base_config(
        tmp_path, listen=str(sock), extra=f"host: {api_url}\nproject_keys: {keys}\n"))
    agent = start_agent("-config-file", config)
    agent.wait_for(f"[server] Agent started and listening on {sock}.")
    return agent, sock


def match(sock, key, *args) -> dict:
    out = subprocess.run([str(binary("mavlen-match")), "--agent", str(sock), "--key", key, *args],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def redirected(sock, key, url="https://example.org/old"):
    return match(sock, key, url)["status_code_update"] is not None


def location(action):
    return [f["filter"]["value"] for f in action["header_filters"]
            if f["filter"]["header"].lower() == "location"]


def test_rules_from_the_api_answer_redirects_markers_and_header_filters(start_agent, tmp_path, api):
    _, sock = start(start_agent, tmp_path, api.url, [KEY])
    wait_until(lambda: redirected(sock, KEY), "the redirect rule")
    action = match(sock, KEY, "https://example.org/old")
    assert action["status_code_update"]["status_code"] == 301
    assert location(action) == ["/new"]
    assert action["rule_ids"] == ["redirect-old"]

    shout = match(sock, KEY, "/p/ada")
    assert shout["status_code_update"]["status_code"] == 302
    assert location(shout) == ["/people/ADA"]

    css = match(sock, KEY, "/style.css")
    assert css["status_code_update"] is None
    assert [f["filter"] for f in css["header_filters"]] == [
        {"action": "add", "header": "Cache-Control", "value": "max-age=60"}]


def test_a_frame_for_an_unconfigured_key_creates_its_agent(start_agent, tmp_path, api):
    _, sock = start(start_agent, tmp_path, api.url, [])
    match(sock, KEY, "/old")
    wait_until(lambda: redirected(sock, KEY), "rules fetched by the new agent")
    assert 'started by "e2e"' in api.stop()  # the new agent's instance update reached the API


def test_log_frames_reach_the_api_decoded(start_agent, tmp_path, api):
    _, sock = start(start_agent, tmp_path, api.url, [KEY])
    wait_until(lambda: redirected(sock, KEY), "the first instance update (logging switched on)")
    entries = [{"ruleIds": ["redirect-old"], "url": f"/old?n={i}", "statusCode": 301}
               for i in range(3)]
    log_file = tmp_path / "entries.jsonl"
    log_file.write_text("".join(json.dumps(e) + "\n" for e in entries))
    out = subprocess.run([str(binary("mavlen-match")), "--agent", str(sock), "--key", KEY,
                          "--log", str(log_file)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr

    def received():
        if not api.logs.exists():
            return None
        got = [json.loads(l) for l in api.logs.read_text().splitlines() if l.strip()]
        return got if len(got) >= len(entries) else None

    assert wait_until(received, "the log batch") == entries


def test_persisted_rules_answer_after_a_restart_without_the_api(start_agent, tmp_path, api):
    agent, sock = start(start_agent, tmp_path, api.url, [KEY])
    wait_until(lambda: redirected(sock, KEY), "the redirect rule")
    agent.proc.terminate()
    status, err = agent.finish()
    assert status == 0
    # The project's directory is named after the key; log lines show the key's mask instead.
    assert KEY not in err
    api.stop()

    _, sock = start(start_agent, tmp_path, api.url, [KEY])
    action = match(sock, KEY, "https://example.org/old")
    assert action["status_code_update"]["status_code"] == 301
    assert location(action) == ["/new"]
