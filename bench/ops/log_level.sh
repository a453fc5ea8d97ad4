# Sourced by bench/ops/run.sh: GET with log_level = warning against the default info.
start_tessaran quiet "log_level = warning"
quiet_port=$started_port
start_tessaran chatty ""
chatty_port=$started_port
compare "GET log_level = warning against info" warning "http://127.0.0.1:$quiet_port" \
  info "http://127.0.0.1:$chatty_port" 1.00
