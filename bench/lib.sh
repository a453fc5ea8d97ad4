# shellcheck shell=bash
# Helpers shared by the load scripts under bench/; sourced, not run. The scripts set server_set
# (the CPUs of the servers) before they start one.

# A TCP port on 127.0.0.1 that is free right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 10 seconds for something to listen on the port of 127.0.0.1.
wait_for_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# CPU time (user and system, in clock ticks) used so far by the processes given.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    read -ra fields < "/proc/$pid/stat"
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}

# The median of the numbers given (the lower middle one for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Writes <dir>/tessaran.conf for a server on 127.0.0.1:<port> with its log in <dir>/logs and its
# store in <dir>/warehouse (both made here), the usual routes and time-outs; every further
# argument is one more settings line.
write_tessaran_conf() {
  local dir=$1 port=$2 line
  shift 2
  mkdir -p "$dir/logs" "$dir/warehouse"
  {
    cat <<CONF
http_hostname = 127.0.0.1
http_port = $port
read_header_timeout = 60
read_timeout = 120
write_timeout = 120
tcp_idle_timeout_millsec = 600000
default_log_file = $dir/logs/tessaran.log
log_max_size_mb = 0
log_max_age_days = 0
log_write_to_console = false
storage_target = $dir/warehouse
serde_driver = filesystem
ctrl_add_path = /add/
ctrl_get_path = /get/
ctrl_del_path = /del/
ctrl_tree_path = /tree/
ctrl_version_path = /version/
CONF
    for line in "$@"; do echo "$line"; done
  } > "$dir/tessaran.conf"
}

# Starts the server binary on <dir>/tessaran.conf in the background, on the CPUs of $server_set,
# from <dir>, its output in <dir>/stdout.txt and stderr.txt; its pid is then in $!.
# shellcheck disable=SC2154
run_tessaran() {
  local bin=$1 dir=$2
  (cd "$dir" && exec taskset -c "$server_set" "$bin" -config "$dir/tessaran.conf" \
    >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
}
