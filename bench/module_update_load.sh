#!/usr/bin/env bash
# Module load during rule updates: an agent serving project "bench" (10,000 persisted rules) is
# updated every UPDATE_INTERVAL seconds to RULES rules (100,000) by mavlen-api-local in live mode,
# while module_load_bench runs back-to-back short runs (N connections x depth). Each run prints
# its start and end time; the agent's debug log gives when each update finished. Runs that
# overlap an update's compile window (COMPILE_S seconds before "updated rules") are "during", the
# others "outside"; their p99.9 are compared.
#
# Usage: bench/module_update_load.sh [BUILD_DIR]   (default build/release)
# Environment: RULES (100000), RUNS (40), FRAMES (60000 per run), CONNS (64), DEPTH (8),
# UPDATE_INTERVAL (20), COMPILE_S (1.5), ADDRESS (a Unix socket in the work directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
rules=${RULES:-100000}; runs=${RUNS:-40}; frames=${FRAMES:-60000}; conns=${CONNS:-64}
depth=${DEPTH:-8}; interval=${UPDATE_INTERVAL:-20}; compile_s=${COMPILE_S:-1.5}
source "$here/lib/work.sh"
bench_work update-bench
address=${ADDRESS:-$work/agent.sock}
API=127.0.0.1:19310
"$build/bench/module_load_bench" --write-rules "$work/data" --key bench --rules 10000 >/dev/null
"$build/bench/module_load_bench" --write-rules-json "$work/rules.json" --rules "$rules"
"$build/tools/mavlen-api-local" --listen "$API" --project "bench=$work/rules.json" \
  --update-interval "$interval" --live on --logging off >/dev/null 2>"$work/api.log" &
pids+=($!)
cat > "$work/agent.yml" <<CONF
instance_name: module-bench
listen: $address
datadir: $work/data
persist: true
host: http://$API
project_keys: [bench]
CONF
"$build/agent/mavlen-agent" -debug -config-file "$work/agent.yml" 2>"$work/agent.log" &
pids+=($!)
sleep 3
for ((i = 0; i < runs; i++)); do
  t0=$(date +%s.%N)
  line=$("$build/bench/module_load_bench" --agent "$address" --key bench --connections "$conns" \
    --depth "$depth" --frames "$frames" --mix static || true)
  t1=$(date +%s.%N)
  echo "$t0 $t1 $line"
done > "$work/runs.txt"
# Update end times (epoch seconds) from the agent's log.
grep 'updated rules' "$work/agent.log" | sed -n 's/.*time=\([^ ]*\).*/\1/p' |
  tr -d '"' | while read -r t; do date -d "$t" +%s.%N; done > "$work/updates.txt"
echo "updates finished at: $(tr '\n' ' ' < "$work/updates.txt")"
python3 - "$work/runs.txt" "$work/updates.txt" "$compile_s" <<'PY'
import re, sys
runs = [l.split(None, 2) for l in open(sys.argv[1]) if l.strip()]
ups = [float(x) for x in open(sys.argv[2]) if x.strip()]
c = float(sys.argv[3])
groups = {"during": [], "outside": []}
for t0, t1, line in runs:
    t0, t1 = float(t0), float(t1)
    # log times are whole seconds: an update ended within [u, u + 1)
    during = any(t0 < u + 1 and t1 > u - c for u in ups)
    m = dict(re.findall(r"(\w+)=(\S+)", line))
    groups["during" if during else "outside"].append(m)
    print("during " if during else "outside", line.strip())
for g, ms in groups.items():
    if not ms: continue
    p = sorted(int(m["p999_us"]) for m in ms)
    err = sum(int(m["errors"]) for m in ms)
    print(f"{g}: runs={len(ms)} p999_us median={p[len(p)//2]} max={p[-1]} errors={err}")
PY
