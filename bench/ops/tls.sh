# Sourced by bench/ops/run.sh: GET over TLS, tessaran against nginx with TLS on the same
# certificate (made here by openssl) serving the same reply bytes as static files. tessaran logs
# at warning, nginx writes no access log.
tls_dir="$work/tls"
mkdir -p "$tls_dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" \
  -days 2 -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls_dir/server.key" -out "$tls_dir/server.csr" \
  -subj "/CN=localhost" 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$tls_dir/san.ext"
openssl x509 -req -in "$tls_dir/server.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
  -CAcreateserial -out "$tls_dir/server.pem" -days 2 -extfile "$tls_dir/san.ext" 2>/dev/null
chmod 755 "$tls_dir"
chmod 644 "$tls_dir/server.key"

start_tessaran secure "log_level = warning
tls_cert_file = $tls_dir/server.pem
tls_key_file = $tls_dir/server.key"
secure_port=$started_port secure_pid=$started_pid

# nginx's files: the replies of a plain tessaran on the same node files.
start_tessaran source "log_level = warning"
mkdir -p "$work/nginx/www/get" "$work/nginx/logs"
chmod 755 "$work/nginx" "$work/nginx/www" "$work/nginx/www/get"
python3 "$here/../keys/prepare_store.py" "$started_port" "$keys" "$work/nginx/www/get"
kill "${pids[-1]}"

nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $server_cpus;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  open_file_cache max=$((keys * 2)) inactive=600s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tls_dir/server.pem;
    ssl_certificate_key $tls_dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/www;
  }
}
CONF
taskset -c "$server_set" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" \
  -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port" || { cat "$work/nginx/logs/error.log" >&2; exit 1; }
# Its workers, for their CPU time: wait until all of them are there.
for _ in $(seq 100); do
  nginx_master=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
  [ -n "$nginx_master" ] && [ "$(pgrep -c -P "$nginx_master")" -ge "$server_cpus" ] && break
  sleep 0.05
done
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
curl -sf --cacert "$tls_dir/ca.pem" "https://localhost:$nginx_port/get/System_Name_0" >/dev/null ||
  { echo "bench/ops: nginx does not serve over TLS" >&2; exit 1; }
curl -sf --cacert "$tls_dir/ca.pem" "https://localhost:$secure_port/get/System_Name_0" >/dev/null ||
  { echo "bench/ops: tessaran does not serve over TLS" >&2; exit 1; }
compare "GET over TLS, tessaran against nginx" tessaran "https://127.0.0.1:$secure_port" \
  "$secure_pid" nginx "https://127.0.0.1:$nginx_port" "$nginx_pids" 1.00
