#!/usr/bin/env bash
# Side-by-side load test of the reverse proxy against nginx on loopback, as recorded in
# bench/RESULTS.md. nginx and wrk are peers installed for this benchmark only:
#   apt-get install nginx-light wrk
# Usage: bench/proxy/run.sh [BUILD_PREFIX]   (default: build/release/stage, after cmake --install)
#        AB="old=BINARY new=BINARY" [ROUNDS=5] bench/proxy/run.sh [BUILD_PREFIX]   (A/B, see ab_compare)
#        PROFILE=redirect|forward|filter PROFILE_CMD='strace -c -f -p $AGENT_PID' [AGENT=BINARY]
#          bench/proxy/run.sh [BUILD_PREFIX]   (one load with a profiler attached, see profile_run)
# Every server listens on 127.0.0.1 only; every load run is bounded by wrk's duration.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(cd "${1:-$here/../../build/release/stage}" && pwd)
duration=${DURATION:-10s}
rss_requests=${RSS_REQUESTS:-1000000}
source "$here/../lib/work.sh"
bench_work proxy-bench

# Ports: backend, nginx (redirect, proxy, filter), mavlen (redirect, proxy, filter), api, module;
# PORT_BASE moves all nine (two runs on one machine at once need different ones).
p=${PORT_BASE:-19180}
B=$p NR=$((p + 1)) NP=$((p + 2)) NF=$((p + 3)) MR=$((p + 4)) MP=$((p + 5)) MF=$((p + 6))
API=$((p + 7)) MOD=$((p + 8))

python3 "$here/make_fixtures.py" "$work"
chmod 755 "$work"  # nginx workers run unprivileged

# The backend (nginx, 1 worker): the 100-byte answer and the 120 KB page, plain and gzip.
cat > "$work/backend.conf" <<CONF
worker_processes 1;
pid $work/backend.pid;
error_log $work/backend-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$B;
    root $work/www;
    location = /small { default_type text/plain; return 200 "$(cat "$work/small.txt")"; }
    location = /page.html { default_type text/html; }
    location = /page.gz.html { default_type text/html; add_header Content-Encoding gzip; }
  }
}
CONF
# The peer under test: 2 workers, the same three jobs.
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  map_hash_max_size 65536;
  map_hash_bucket_size 128;
  include $work/map.conf;
  upstream backend { server 127.0.0.1:$B; keepalive 64; }
  server {
    listen 127.0.0.1:$NR;
    location / {
      if (\$redirect_target) { return 301 \$redirect_target; }
      return 404;
    }
  }
  server {
    listen 127.0.0.1:$NP;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:$NF;
    gzip on;
    gzip_types text/html;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Accept-Encoding "";
      sub_filter '</body>' '<p class="added">added by the proxy</p></body>';
      sub_filter_once on;
    }
  }
}
CONF
nginx -c "$work/backend.conf" -p "$work" -e "$work/backend-error.log"
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"
trap 'nginx -c "$work/nginx.conf" -p "$work" -s stop 2>/dev/null || true; nginx -c "$work/backend.conf" -p "$work" -s stop 2>/dev/null || true; bench_cleanup' EXIT

"$prefix/bin/mavlen-api-local" --listen "127.0.0.1:$API" --logging off \
  --project "redirects=$work/redirect-rules.json" --project "none=$work/empty-rules.json" \
  --project "filter=$work/filter-rules.json" 2>/dev/null &
pids+=($!)
cat > "$work/agent.yml" <<CONF
instance_name: bench
listen: 127.0.0.1:$MOD
datadir: $work/data
persist: false
host: http://127.0.0.1:$API
proxies:
  - {listen: "127.0.0.1:$MR", forward: "http://127.0.0.1:$B", project_key: redirects}
  - {listen: "127.0.0.1:$MP", forward: "http://127.0.0.1:$B", project_key: none}
  - {listen: "127.0.0.1:$MF", forward: "http://127.0.0.1:$B", project_key: filter}
CONF
start_agent() {  # binary
  "$1" -config-file "$work/agent.yml" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  # Wait for the rules (10,000 redirects) to be compiled and served.
  for _ in $(seq 1 200); do
    if [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$MR/p9999") == 301 ]]; then break; fi
    sleep 0.1
  done
}
stop_agent() {
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}

# CPU time (user + system, in clock ticks) the processes given have used so far.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# The server processes behind a URL's port: the agent, or the nginx peer's workers.
server_pids() {  # url
  if [[ $1 == *":$NR"* || $1 == *":$NP"* || $1 == *":$NF"* ]]; then
    pgrep -P "$(cat "$work/nginx.pid")"
  else
    echo "$agent"
  fi
}
wrk_run() {  # name url [script]
  local name=$1 url=$2 script=${3:-}
  local args=(-t1 -c64 -d"$duration" --latency)
  [[ -n "$script" ]] && args+=(-s "$script")
  local out servers before after
  servers=$(server_pids "$url")
  # shellcheck disable=SC2086  # one pid per word
  before=$(cpu_ticks $servers)
  out=$(wrk "${args[@]}" "$url")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $servers)
  local rps p50 p99 requests cpu
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  # The server's CPU time per request moves far less with the machine's load than the rate.
  cpu=$(python3 -c "print(f'{($after - $before) / $(getconf CLK_TCK) * 1e6 / max($requests, 1):.1f}')")
  printf '%-34s %10s req/s   p50 %8s   p99 %8s   cpu %6s us/req\n' "$name" "$rps" "$p50" "$p99" "$cpu"
  echo "$rps" > "$work/rps-$name"
  echo "$cpu" > "$work/cpu-$name"
}
ratio() { python3 -c "print(f'{float(open(\"$work/rps-$1\").read())/float(open(\"$work/rps-$2\").read()):.2f}x')"; }

# A/B mode: AB="old=/path/to/agent new=/path/to/agent" [ROUNDS=5] runs the redirect and forward
# loads against each binary and nginx in turn, ROUNDS times, so that every figure of a round comes
# from the same minute of a shared machine; then the median and range of each, and the median of
# the per-round ratios to nginx. LOADS picks the loads (default "redirect forward"; also "filter").
ab_loads() {  # name round redirect-port forward-port filter-port
  local load
  for load in $loads; do
    case $load in
      redirect) wrk_run "$1-redirect-$2" "http://127.0.0.1:$3" "$here/rotate_paths.lua" ;;
      forward) wrk_run "$1-forward-$2" "http://127.0.0.1:$4/small" ;;
      filter) wrk_run "$1-filter-$2" "http://127.0.0.1:$5/page.html" ;;
    esac
  done
}
ab_compare() {
  local rounds=${ROUNDS:-5} r spec name bin
  loads=${LOADS:-redirect forward}
  echo "== $(date -u +%FT%TZ) A/B: $AB, $rounds rounds, wrk -t1 -c64 -d$duration"
  for ((r = 1; r <= rounds; r++)); do
    for spec in $AB; do
      name=${spec%%=*} bin=${spec#*=}
      start_agent "$bin"
      ab_loads "$name" "$r" "$MR" "$MP" "$MF"
      stop_agent
    done
    ab_loads nginx "$r" "$NR" "$NP" "$NF"
  done
  local names=(nginx) load
  for spec in $AB; do names+=("${spec%%=*}"); done
  python3 - "$work" "$rounds" "$loads" "${names[@]}" <<'PY'
import statistics, sys
work, rounds, loads, names = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4:]
rps = lambda n, load, r: float(open(f"{work}/rps-{n}-{load}-{r}").read())
cpu = lambda n, load, r: float(open(f"{work}/cpu-{n}-{load}-{r}").read())
for load in loads:
    for n in names:
        v = [rps(n, load, r) for r in range(1, rounds + 1)]
        c = [cpu(n, load, r) for r in range(1, rounds + 1)]
        line = (f"{load:8} {n:8} median {statistics.median(v):9.0f}/s  range {min(v):.0f}-{max(v):.0f}"
                f"  cpu {statistics.median(c):.1f} us/req ({min(c):.1f}-{max(c):.1f})")
        if n != "nginx":
            q = [rps(n, load, r) / rps("nginx", load, r) for r in range(1, rounds + 1)]
            line += f"  ratio to nginx median {statistics.median(q):.2f}x ({min(q):.2f}-{max(q):.2f})"
        print(line)
PY
}

# Profile mode: PROFILE names one load; it runs for DURATION against the agent (AGENT, or the
# staged one) while PROFILE_CMD runs once a second into it, with AGENT_PID exported, e.g.
#   PROFILE=forward PROFILE_CMD='timeout -s INT 3 strace -c -f -p $AGENT_PID' bench/proxy/run.sh
#   PROFILE=redirect PROFILE_CMD='perf record -F 2000 -g -o /tmp/x.data -p $AGENT_PID -- sleep 6'
profile_run() {
  local url script=""
  case $PROFILE in
    redirect) url="http://127.0.0.1:$MR" script="$here/rotate_paths.lua" ;;
    forward) url="http://127.0.0.1:$MP/small" ;;
    filter) url="http://127.0.0.1:$MF/page.html" ;;
    *) echo "PROFILE: redirect, forward or filter" >&2; exit 2 ;;
  esac
  start_agent "${AGENT:-$prefix/bin/mavlen-agent}"
  wrk_run "profile-$PROFILE" "$url" "$script" &
  local load=$!
  sleep 1
  AGENT_PID=$agent bash -c "$PROFILE_CMD" || true
  wait "$load"
  stop_agent
}

if [[ -n "${AB:-}" ]]; then
  ab_compare
  exit 0
fi
if [[ -n "${PROFILE:-}" ]]; then
  profile_run
  exit 0
fi
start_agent "$prefix/bin/mavlen-agent"

echo "== $(date -u +%FT%TZ) wrk -t1 -c64 -d$duration, 2 worker threads each, loopback"
wrk_run mavlen-redirect "http://127.0.0.1:$MR" "$here/rotate_paths.lua"
wrk_run nginx-redirect "http://127.0.0.1:$NR" "$here/rotate_paths.lua"
echo "redirect ratio: $(ratio mavlen-redirect nginx-redirect)"
wrk_run mavlen-forward-100B "http://127.0.0.1:$MP/small"
wrk_run nginx-forward-100B "http://127.0.0.1:$NP/small"
echo "forward ratio: $(ratio mavlen-forward-100B nginx-forward-100B)"
wrk_run mavlen-filter-120KB "http://127.0.0.1:$MF/page.html"
wrk_run nginx-filter-120KB "http://127.0.0.1:$NF/page.html"
echo "body filter ratio: $(ratio mavlen-filter-120KB nginx-filter-120KB)"
wrk_run mavlen-filter-120KB-gzip "http://127.0.0.1:$MF/page.gz.html" "$here/accept_gzip.lua"
wrk_run nginx-filter-120KB-gzip-out "http://127.0.0.1:$NF/page.html" "$here/accept_gzip.lua"
echo "gzip ratio (see RESULTS.md for what nginx does here): $(ratio mavlen-filter-120KB-gzip nginx-filter-120KB-gzip-out)"

# Memory, for each of the first two loads: RSS after its first 100,000 requests and after
# $rss_requests in all (redirects first, then forwarding, on the same agent).
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
count_run() {  # url [script]
  local out n args=(-t1 -c64 -d5s)
  [[ -n "${2:-}" ]] && args+=(-s "$2")
  out=$(wrk "${args[@]}" "$1")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  total=$((total + n))
}
rss_load() {  # name url [script]
  local before at100k n100k at1m
  total=0
  before=$(rss)
  while (( total < 100000 )); do count_run "$2" "${3:-}"; done
  at100k=$(rss); n100k=$total
  while (( total < rss_requests )); do count_run "$2" "${3:-}"; done
  at1m=$(rss)
  echo "RSS ($1): start ${before} kB, after ${n100k} requests ${at100k} kB, after ${total} requests ${at1m} kB ($(python3 -c "print(f'{($at1m-$at100k)/$at100k*100:+.1f}%')"))"
}
rss_load redirect "http://127.0.0.1:$MR" "$here/rotate_paths.lua"
rss_load forward "http://127.0.0.1:$MP/small"
