# Sourced by the load scripts: one work directory and the background processes a script starts,
# both gone when the script exits (normally, on an error or on a signal).
#
#   source "$here/lib/work.sh"
#   bench_work module-bench        # sets $work to a new /tmp/mavlen-module-bench.XXXXXX
#   some_server & pids+=($!)       # killed and waited for at exit

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

bench_work() {  # $1: the middle part of the directory's name
  work=$(mktemp -d "/tmp/mavlen-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
