#!/usr/bin/env bash
# A/B of two agent binaries on the module protocol: both run side by side (same rules, each on a
# Unix socket of its own) and take the same load in turns, the order swapped every round, with the
# echo baseline measured before each run. Prints every run, then the median and range of each
# figure per binary. CPU time per frame (user + system of the agent, from /proc) is the figure that
# other load on the machine moves least.
#
# Usage: bench/module_ab.sh BINARY_A BINARY_B [BUILD_DIR]   (default build/release)
# Environment: ROUNDS (6), CONNS (8), DEPTH (8), FRAMES (400000), RULES (10000),
# KEY (bench: the project key the frames carry; its length matters to the agent's lookups).
# A binary may be a wrapper script that execs the agent (so that its PID is the agent's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin_a=$1
bin_b=$2
build=$(cd "${3:-$here/../build/release}" && pwd)
rounds=${ROUNDS:-6}
conns=${CONNS:-8}
depth=${DEPTH:-8}
frames=${FRAMES:-400000}
rules=${RULES:-10000}
key=${KEY:-bench}
source "$here/lib/work.sh"
source "$here/lib/agent.sh"
bench_work module-ab

"$build/bench/module_load_bench" --write-rules "$work/data" --key "$key" --rules "$rules" >/dev/null
bench_start_agent "$bin_a" a "$work/a.sock" "$key"
bench_start_agent "$bin_b" b "$work/b.sock" "$key"
"$build/bench/echo_server_bench" --listen "$work/echo.sock" --threads 1 2>/dev/null &
pids+=($!)
sleep 3  # the agents restore and compile their rules

load() {  # $1 socket
  "$build/bench/module_load_bench" --agent "$1" --key "$key" --connections "$conns" \
    --depth "$depth" --frames "$frames" --mix static
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for ((r = 1; r <= rounds; r++)); do
  order="a b"
  ((r % 2 == 0)) && order="b a"
  for x in $order; do
    pid_var=${x}_pid
    echo_rate=$(load "$work/echo.sock" | field matches_per_second)
    before=$(cpu_ticks "${!pid_var}")
    out=$(load "$work/$x.sock")
    used=$(($(cpu_ticks "${!pid_var}") - before))
    rate=$(echo "$out" | field matches_per_second)
    printf '%s round=%d rate=%d echo=%d ratio=%.3f cpu_us=%.2f p50_us=%d\n' "$x" "$r" "$rate" \
      "$echo_rate" "$(echo "$rate / $echo_rate" | bc -l)" \
      "$(echo "$used * 1000000 / $hz / $frames" | bc -l)" "$(echo "$out" | field p50_us)"
  done
done | tee "$work/runs.txt"

python3 - "$work/runs.txt" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, rest = line.split(' ', 1)
    for key, value in re.findall(r'(\w+)=([\d.]+)', rest):
        if key != 'round':
            runs.setdefault(name, {}).setdefault(key, []).append(float(value))
for name in sorted(runs):
    print(name, ' '.join(f'{k} median={statistics.median(v):.4g} [{min(v):.4g}..{max(v):.4g}]'
                         for k, v in runs[name].items()))
PY
