#!/usr/bin/env bash
# Side-by-side load test of the module protocol: the agent against the plain C echo baseline
# (bench/echo_server_bench.c), over TCP and over a Unix socket, in one run, so that the ratio is
# taken under the same machine load. Each cell runs echo then agent back to back; the load
# average is printed with every pair, and the agent's CPU time per answered frame (user + system,
# from /proc) with every agent run.
#
# Usage: bench/module_compare.sh [BUILD_DIR]   (default build/release)
# Environment: CONNS ("1 8 64"), DEPTH (8), FRAMES (400000), MIX (static | mixed), THREADS (1,
# load generator threads), ECHO_THREADS (1), RULES (10000), AGENT (path of mavlen-agent),
# REPEAT (1), TRANSPORTS ("tcp unix").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
agent_bin=${AGENT:-$build/agent/mavlen-agent}
conns=${CONNS:-"1 8 64"}
depth=${DEPTH:-8}
frames=${FRAMES:-400000}
mix=${MIX:-static}
threads=${THREADS:-1}
echo_threads=${ECHO_THREADS:-1}
rules=${RULES:-10000}
repeat=${REPEAT:-1}
transports=${TRANSPORTS:-"tcp unix"}
source "$here/lib/work.sh"
source "$here/lib/agent.sh"
bench_work module-bench

AGENT_TCP=127.0.0.1:19301; ECHO_TCP=127.0.0.1:19302
AGENT_UNIX=$work/agent.sock; ECHO_UNIX=$work/echo.sock

"$build/bench/module_load_bench" --write-rules "$work/data" --key bench --rules "$rules" >/dev/null
bench_start_agent "$agent_bin" agent_tcp "$AGENT_TCP"
bench_start_agent "$agent_bin" agent_unix "$AGENT_UNIX"
"$build/bench/echo_server_bench" --listen "$ECHO_TCP" --threads "$echo_threads" 2>/dev/null &
pids+=($!)
"$build/bench/echo_server_bench" --listen "$ECHO_UNIX" --threads "$echo_threads" 2>/dev/null &
pids+=($!)
sleep 3  # the agents restore and compile their rules

load() {  # $1 address, $2 connections, [$3 pid]
  local extra=()
  [[ -n ${3:-} ]] && extra=(--pid "$3")
  "$build/bench/module_load_bench" --agent "$1" --key bench --connections "$2" --depth "$depth" \
    --frames "$frames" --threads "$threads" --mix "$mix" "${extra[@]}"
}
rate() { sed -n 's/.*matches_per_second=\([0-9]*\).*/\1/p'; }
# CPU time (user + system, in clock ticks) the process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for ((r = 0; r < repeat; r++)); do
  for t in $transports; do
    for n in $conns; do
      if [[ $t == tcp ]]; then ea=$ECHO_TCP; aa=$AGENT_TCP; ap=$agent_tcp_pid;
      else ea=$ECHO_UNIX; aa=$AGENT_UNIX; ap=$agent_unix_pid; fi
      e=$(load "$ea" "$n")
      before=$(cpu_ticks "$ap")
      a=$(load "$aa" "$n" "$ap")
      used=$(($(cpu_ticks "$ap") - before))
      printf '%s N=%s depth=%s load="%s"\n  echo : %s\n  agent: %s\n  ratio=%.3f' "$t" "$n" \
        "$depth" "$(uptime | sed 's/.*load average: //')" "$e" "$a" \
        "$(echo "$(echo "$a" | rate) / $(echo "$e" | rate)" | bc -l)"
      # The agent's CPU per answered frame: the figure least moved by other load on the machine.
      printf ' agent_cpu_us_per_frame=%.2f\n' "$(echo "$used * 1000000 / $hz / $frames" | bc -l)"
    done
  done
done
