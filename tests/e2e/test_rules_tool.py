"""mavlen-rules, the installed offline rules tool: check, trace and impact on real files, with
their exit statuses."""
import json
import pathlib
import subprocess

import pytest

from conftest import SOURCE_DIR, binary

EXAMPLES = SOURCE_DIR / "examples"


def rules_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(binary("mavlen-rules")), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def write_json(path: pathlib.Path, value) -> pathlib.Path:
    path.write_text(json.dumps(value))
    return path


def rule(rule_id: str, path: str, **extra) -> dict:
    return {"id": rule_id, "source": {"path": path, **extra.pop("source", {})}, "rank": 1, **extra}


def test_check_accepts_the_example_rules():
    out = rules_tool("check", EXAMPLES / "rules.json", "--config", EXAMPLES / "router_config.json")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "3 of 3 rules usable\n"


def test_check_lists_every_unusable_rule_and_fails(tmp_path):
    rules = write_json(tmp_path / "rules.json", {"hydra:member": [
        rule("bad-pattern", "/a/@x", markers=[{"name": "x", "regex": "([a-z", "transformers": None}]),
        rule("unused-marker", "/b", markers=[{"name": "y", "regex": "[0-9]+", "transformers": None}]),
        rule("dropped", "/c", source={"headers": [
            {"name": "X-A", "type": "equals", "value": "1"},
            {"name": "X-B", "type": "is_equals", "value": None},
            {"name": "X-C", "type": "is_defined", "value": None}]}),
        rule("fine", "/d"),
    ]})
    out = rules_tool("check", rules)
    assert out.returncode == 1, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("rule bad-pattern: path pattern does not compile: missing ]")
    assert lines[1:] == [
        'rule unused-marker: marker "y" never occurs in the source',
        'rule dropped: header condition on "X-A" dropped: unknown condition "equals"',
        'rule dropped: header condition on "X-B" dropped: condition "is_equals" has no value',
        "1 of 4 rules usable",
    ]


@pytest.mark.parametrize("text, where", [
    ('{"hydra:member": [\n  {"id": "a",, "rank": 1}]}', "line 2, column 14"),
    ('{"hydra:member": [{"id": "a", "rank": "high", "source": {"path": "/"}}]}',
     "hydra:member[0].rank"),
    ('{"hydra:member": [{"id": "a", "rank": 1}]}', "source"),
    ("", "line 1, column 1"),
])
def test_check_reports_where_a_rules_file_does_not_parse(tmp_path, text, where):
    path = tmp_path / "rules.json"
    path.write_text(text)
    out = rules_tool("check", path)
    assert out.returncode == 2
    assert str(path) in out.stderr and where in out.stderr, out.stderr
    assert out.stdout == ""


def test_check_refuses_a_router_configuration_that_does_not_parse(tmp_path):
    config = tmp_path / "config.json"
    config.write_text('{"ignore_header_case": true}')
    out = rules_tool("check", EXAMPLES / "rules.json", "--config", config)
    assert out.returncode == 2 and "config.json" in out.stderr


def test_trace_prints_the_action_and_the_decision_tree():
    out = rules_tool("trace", EXAMPLES / "rules.json", "https://example.org/products/blue_shoe")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    action = json.loads(lines[0].removeprefix("action: "))
    assert action["rule_ids"] == ["product-slug"]
    assert action["status_code_update"]["status_code"] == 302
    assert lines[1] == "rules: product-slug"
    assert lines[2:] == [
        "[x] host patterns (0 routes)",
        '[-] host "example.org": no literal host for it (0 routes)',
        "[x] path patterns (1 route)",
        '  [x] pattern "/products/(?:[A-Za-z_]+)" on "/products/blue_shoe" (1 route)',
        "    [x] rules found: product-slug (1 route)",
        '[ ] literal paths for "/products/blue_shoe" (2 routes)',
        '[-] method "GET": no branch for it (0 routes)',
        '[-] scheme "https": no branch for it (0 routes)',
    ]


def test_trace_json_with_method_host_scheme_and_headers(tmp_path):
    rules = write_json(tmp_path / "rules.json", {"hydra:member": [
        rule("lang", "/a", source={"host": "example.org", "methods": ["POST"],
                                   "headers": [{"name": "Accept-Language", "type": "is_equals",
                                                "value": "fr"}]}),
    ]})
    out = rules_tool("trace", rules, "/a", "--method", "POST", "--host", "example.org",
                     "--scheme", "http", "--header", "Accept-Language: fr", "--json")
    assert out.returncode == 0, out.stderr
    trace = json.loads(out.stdout)
    assert [step["rule"]["id"] for step in trace["action_traces"]] == ["lang"]
    host = next(t for t in trace["match_traces"] if t["type"] == "host_static")
    assert (host["matched"], host["executed"], host["against"]) == (True, True, "example.org")
    method = next(t for t in host["children"] if t["type"] == "method")
    assert method["request"] == "POST" and method["matched"]
    group = next(t for t in method["children"] if t["type"] == "header_group")
    assert group["conditions"] == [{"result": True, "name": "accept-language",
                                    "condition": {"type": "is_equals", "value": "fr"},
                                    "cached": False}]
    # Without the header the group does not hold, and nothing is found.
    miss = rules_tool("trace", rules, "http://example.org/a", "--method", "POST")
    assert miss.returncode == 0, miss.stderr
    assert "rules: none" in miss.stdout
    assert "header conditions: accept-language is_equals \"fr\" -> false" in miss.stdout


def test_trace_of_rules_without_any_rule(tmp_path):
    rules = write_json(tmp_path / "rules.json", {"hydra:member": []})
    out = rules_tool("trace", rules, "/x", "--json")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["action_traces"] == []


def test_impact_of_the_example_change_set():
    out = rules_tool("impact", EXAMPLES / "rules.json", EXAMPLES / "changes.json")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[:11] == [
        "example 1: GET https://example.org/old-contact",
        "  before:  rules redirect-old-contact: status 301, Location /contact",
        "  after:   rules redirect-old-contact: status 308, Location /contact-us",
        "  changed: yes",
        "  must_match: ok",
        "example 2: GET https://example.org/old-about",
        "  before:  no rule",
        "  after:   rules redirect-old-about: status 301, Location /about",
        "  changed: yes",
        "  must_match: ok",
        "example 3: GET https://example.org/blog",
    ]
    assert out.stdout.endswith("  changed: no\n")

    as_json = rules_tool("impact", EXAMPLES / "rules.json", EXAMPLES / "changes.json", "--json")
    assert as_json.returncode == 0, as_json.stderr
    items = json.loads(as_json.stdout)
    assert [item["example"]["url"] for item in items] == [
        "https://example.org/old-contact", "https://example.org/old-about",
        "https://example.org/blog", "https://example.org/products/blue_shoe"]
    assert list(items[0]) == ["example", "trace_unique", "trace_before_update", "trace_after_update"]
    assert list(items[0]["example"]) == ["url", "method", "headers", "response_status_code",
                                         "must_match"]


def test_impact_fails_when_a_must_match_example_is_not_matched_by_the_changes(tmp_path):
    changes = write_json(tmp_path / "changes.json", {
        "change_set": {"new": [rule("new", "/new")], "update": [], "delete": []},
        "examples": [
            {"url": "/new", "must_match": True},
            {"url": "/old-contact", "must_match": True},  # matched before, not by the changes
            {"url": "/bad\u0001url", "must_match": True},  # skipped: not a valid request
        ]})
    out = rules_tool("impact", EXAMPLES / "rules.json", changes)
    assert out.returncode == 1, out.stderr
    assert "example 2: GET /old-contact" in out.stdout
    assert "must_match: FAILED, no new or updated rule matches it" in out.stdout
    assert 'example 3: "/bad\\u0001url": skipped, not a valid HTTP request' in out.stdout
    as_json = rules_tool("impact", EXAMPLES / "rules.json", changes, "--json")
    assert as_json.returncode == 1
    assert len(json.loads(as_json.stdout)) == 2


def test_impact_refuses_a_change_set_without_a_required_key(tmp_path):
    changes = write_json(tmp_path / "changes.json", {"change_set": {"new": [], "update": []},
                                                     "examples": []})
    out = rules_tool("impact", EXAMPLES / "rules.json", changes)
    assert out.returncode == 2
    assert "changes.json" in out.stderr and "delete" in out.stderr


@pytest.mark.parametrize("command", ["check", "trace", "impact"])
def test_help_of_each_command(command):
    out = rules_tool(command, "--help")
    assert out.returncode == 0
    assert out.stdout.startswith(f"Usage: mavlen-rules {command} RULES.json")
    assert "Exit status" in out.stdout


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["check"], ["trace", "rules.json"],
                                  ["check", "a.json", "--bogus"], ["trace", "r.json", "/", "--header"],
                                  ["trace", str(EXAMPLES / "rules.json"), "/", "--header", "nocolon"]])
def test_usage_errors_exit_with_status_2(args):
    out = rules_tool(*args)
    assert out.returncode == 2
    assert "Usage: mavlen-rules" in out.stderr
    general = rules_tool("--help")
    assert general.returncode == 0 and general.stdout.startswith("Usage: mavlen-rules check")
