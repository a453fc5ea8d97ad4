# Sourced by bench/ops/run.sh: GET with log_level = warning against the default info.
start_tessaran quiet "log_level = warning"
quiet_port=$started_port quiet_pid=$started_pid
start_tessaran chatty ""
chatty_port=$started_port chatty_pid=$started_pid
compare "GET log_level = warning against info" warning "http://127.0.0.1:$quiet_port" "$quiet_pid" \
  info "http://127.0.0.1:$chatty_port" "$chatty_pid" 1.00
