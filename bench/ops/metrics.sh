# Sourced by bench/ops/run.sh: GET with every request counted (ctrl_metrics_path set) against no
# metrics. Both sides log at warning, so the per-request log entries do not hide the difference.
start_tessaran counted "log_level = warning
ctrl_metrics_path = /metrics"
counted_port=$started_port counted_pid=$started_pid
start_tessaran uncounted "log_level = warning"
uncounted_port=$started_port uncounted_pid=$started_pid
compare "GET with metrics against without" metrics "http://127.0.0.1:$counted_port" \
  "$counted_pid" none "http://127.0.0.1:$uncounted_port" "$uncounted_pid" 0.97
