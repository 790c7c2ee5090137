# Sourced by the benchmark scripts: a throw-away nginx on loopback as the host system and the
# webhook receiver. Static feed pages come from files, heartbeats and webhooks get 204, and the
# one worker runs on CPU 0 so that the clients under test can have CPU 1. A base URL with a
# path prefix (http://127.0.0.1:PORT/<name>) reaches the same locations, which lets a fleet
# tell its processes apart in the access log.
#
#   nginx_start DIR        writes DIR/nginx.conf, starts nginx, sets NGINX_PORT
#   nginx_stop DIR
# The access log DIR/access.log has one line per request:
#   "<msec> <status> <method> <uri> <connection serial number>".
# DIR/www/feed.json is the page a feed request without a cursor gets ("[]" unless the caller
# replaces it); a request with after_id (a client that has stored a cursor) gets "[]".
# With NGINX_TLS_CERT and NGINX_TLS_KEY set, the same locations are also served over TLS on
# NGINX_TLS_PORT (NGINX_PORT + 1). Below /dest/ every request gets 200 and a small JSON body
# (with Pushover's "status":1), for the destinations that accept nothing else; a Signal send
# (.../v2/send) gets the 201 Created that the signal-cli REST API answers, a Nextcloud Talk bot
# message 201 and a Teams workflow's paths/invoke 202, the successes of those.
#   bench_binaries [TARGET...]  builds the plug-in, bench-poller and the targets named (Release
#                          at -O2) in $build unless BUILD=0, and sets plugin_bin and poller_bin
#                          (NOTIFICATIONS_BIN / POLLER_BIN override)

bench_binaries() {
  build=${BUILD_DIR:-build-bench}
  if [ "${BUILD:-1}" != 0 ]; then
    # Release at -O2, the level distributions build with (and g++ 12 at -O3 reports a false
    # -Wrestrict overlap in std::string concatenation).
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DNOTIFY_TESTS=OFF -DNOTIFY_BENCH=ON >/dev/null
    ninja -C "$build" -j2 notifications bench-poller "$@" >/dev/null
  fi
  plugin_bin=${NOTIFICATIONS_BIN:-$build/plugins/notifications/cmd/notifications/notifications}
  poller_bin=${POLLER_BIN:-$build/bench/bench-poller}
}

nginx_start() {
  local dir=$1
  mkdir -p "$dir/www" "$dir/tmp"
  chmod 755 "$dir" "$dir/www"
  [ -f "$dir/www/feed.json" ] || printf '[]' >"$dir/www/feed.json"
  printf '[]' >"$dir/www/empty.json"
  chmod 644 "$dir/www/feed.json" "$dir/www/empty.json"
  local try
  for try in 1 2 3 4 5; do
    NGINX_PORT=$((20000 + RANDOM % 20000))
    NGINX_TLS_PORT=$((NGINX_PORT + 1))
    local tls=""
    if [ -n "${NGINX_TLS_CERT:-}" ]; then
      tls="listen 127.0.0.1:$NGINX_TLS_PORT ssl; ssl_certificate $NGINX_TLS_CERT; ssl_certificate_key $NGINX_TLS_KEY;"
    fi
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
worker_cpu_affinity 01;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  log_format bench '\$msec \$status \$request_method \$uri \$connection';
  access_log $dir/access.log bench buffer=256k flush=1s;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  map \$arg_after_id \$feed_file { "" /feed.json; default /empty.json; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $tls
    root $dir/www;
    location ~ /api/plugin/heartbeat\$ { return 204; }
    location ~ /api/plugin/detections/ { default_type application/json; try_files \$feed_file =404; }
    location /dest/ { default_type application/json; return 200 '{"status":1,"request":"bench"}'; }
    location ~ ^/dest/.*/v2/send\$ { default_type application/json; return 201 '{"timestamp":"1"}'; }
    location ~ ^/dest/ocs/v2\.php/apps/spreed/api/v1/bot/[^/]+/message\$ {
      default_type application/json; return 201 '{"ocs":{"meta":{"status":"ok","statuscode":201},"data":[]}}';
    }
    location ~ ^/dest/workflows/.+/paths/invoke\$ { return 202; }
    location / { return 204; }
  }
}
EOF
    if nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon on;' 2>"$dir/start.err"; then
      return 0
    fi
    grep -q 'Address already in use' "$dir/start.err" || { cat "$dir/start.err" >&2; return 1; }
  done
  echo "nginx: no free port" >&2
  return 1
}

nginx_stop() {
  local dir=$1
  [ -f "$dir/nginx.pid" ] || return 0
  local pid
  pid=$(cat "$dir/nginx.pid")
  kill -QUIT "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

# CPU time (ns) of all threads of a process so far, from the scheduler's own accounting; tick-
# sampled utime/stime would miss a process that runs a millisecond every five seconds.
proc_cpu_ns() {
  local sum=0 a _
  for f in /proc/"$1"/task/*/schedstat; do
    read -r a _ <"$f" 2>/dev/null || continue
    sum=$((sum + a))
  done
  echo "$sum"
}

# Median of the numbers on standard input (one per line).
median() {
  sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "nan"; exit} if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# Sleeps until the wall-clock time $1 (seconds since the epoch, with a fraction).
sleep_until() {
  local left
  left=$(awk -v t="$1" -v n="$EPOCHREALTIME" 'BEGIN {d=t-n; if (d<0) d=0; printf "%.6f", d}')
  sleep "$left"
}
