"""Writes the benchmark's fixtures into the folder given: 10,000 redirect rules and the same
10,000 paths as an nginx map, the body-filter rule, a 100-byte answer and a 120 KB HTML page,
plain and gzip-encoded."""
import gzip
import json
import pathlib
import sys

out = pathlib.Path(sys.argv[1])
(out / "www").mkdir(parents=True, exist_ok=True)
n = 10000
rules = [{"id": f"r{i}", "rank": 1, "source": {"path": f"/p{i}"}, "target": f"/t{i}",
          "redirect_code": 301} for i in range(n)]
(out / "redirect-rules.json").write_text(json.dumps({"hydra:member": rules}))
(out / "map.conf").write_text(
    "map $uri $redirect_target {\n  default \"\";\n" +
    "".join(f"  /p{i} /t{i};\n" for i in range(n)) + "}\n")
(out / "empty-rules.json").write_text(json.dumps({"hydra:member": []}))
filter_rules = [{"id": f, "rank": 1, "source": {"path": f"/{f}"}, "body_filters": [
    {"action": "append_child", "element_tree": ["html", "body"],
     "value": '<p class="added">added by the proxy</p>'}]} for f in ("page.html", "page.gz.html")]
(out / "filter-rules.json").write_text(json.dumps({"hydra:member": filter_rules}))
(out / "small.txt").write_text("x" * 100)
para = "<p>Lorem ipsum dolor sit amet, <a href=\"/link\">consectetur</a> adipiscing elit. " \
       "Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.</p>\n"
body = "".join(f"<div class=\"item-{i}\">{para}</div>\n" for i in range(120_000 // (len(para) + 30)))
page = f"<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n{body}</body></html>\n"
(out / "www" / "page.html").write_text(page)
(out / "www" / "page.gz.html").write_bytes(gzip.compress(page.encode()))
