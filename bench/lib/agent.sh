# Sourced by the module load scripts (after lib/work.sh): starts an agent that serves the rules
# persisted under $work/data for one project, with no management API to reach.
#
#   bench_start_agent BINARY NAME LISTEN [KEY]   # config $work/NAME.yml, log $work/NAME.log;
#                                                # sets NAME_pid and adds it to $pids
bench_start_agent() {
  local binary=$1 name=$2 listen=$3 key=${4:-bench}
  cat > "$work/$name.yml" <<CONF
instance_name: module-bench
listen: $listen
datadir: $work/data
persist: true
host: http://127.0.0.1:1
project_keys: [$key]
CONF
  "$binary" -config-file "$work/$name.yml" 2>"$work/$name.log" &
  pids+=($!)
  eval "${name}_pid=$!"
}
