#!/usr/bin/env bash
# Delivery rate of a burst against a receiver that is never the bottleneck: nginx on loopback
# (bench/nginx.sh, one worker on CPU 0) serves a feed page of PAGE matching detections from a
# file and answers every webhook with 204, over HTTP and over HTTPS (a throw-away CA). Three
# clients run on CPU 1, one after another within each repetition:
#   plug-in   the real `notifications` binary, webhook destination with a signing secret
#   bare      bench-baseline --in-loop: one libcurl easy handle reused, encoding, signing and
#             building each request inside its loop as the plug-in must (the floor of libcurl)
#   wrk       `wrk -t1 -c1`, the same request (detection 0's body, headers and signature) over
#             one connection: the ceiling for one connection
# Rates of the plug-in and the bare client come from nginx's log (the first to the last POST
# of the page, millisecond stamps); wrk's is its own "Requests/sec". Reported per protocol:
# the median over repetitions of the plug-in/bare and plug-in/wrk ratios of the same
# repetition, CPU per delivery of each client (all of its CPU time, start-up and page decode
# included, divided by PAGE), and how many connections each client's page used.
#
#   bench/throughput.sh [--reps=N] [--page=N] [--wrk-seconds=S]      defaults 5, 10000, 3
# Environment: BUILD_DIR (default build-bench), BUILD=0 to use the binaries as they are,
# NOTIFICATIONS_BIN / BASELINE_BIN to measure other binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh

reps=5 page=10000 wrk_s=3
for arg in "$@"; do
  case $arg in
    --reps=*) reps=${arg#*=} ;;
    --page=*) page=${arg#*=} ;;
    --wrk-seconds=*) wrk_s=${arg#*=} ;;
    *) echo "usage: bench/throughput.sh [--reps=N] [--page=N] [--wrk-seconds=S]" >&2; exit 2 ;;
  esac
done

bench_binaries bench-baseline
baseline_bin=${BASELINE_BIN:-$build/bench/bench-baseline}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

first_ms=1760000000000
work=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  nginx_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and a certificate for 127.0.0.1.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null
)
mkdir -p "$work/www"
"$baseline_bin" page "$page" "$first_ms" >"$work/www/feed.json"
"$baseline_bin" wrk-script "$first_ms" >"$work/post.lua"
NGINX_TLS_CERT=$work/server.pem NGINX_TLS_KEY=$work/server.key nginx_start "$work"

url_of() {  # scheme, path
  if [ "$1" = https ]; then echo "https://127.0.0.1:$NGINX_TLS_PORT$2"; else echo "http://127.0.0.1:$NGINX_PORT$2"; fi
}

# Waits until nginx has logged `page` POSTs to the path (the log is flushed every second).
wait_for_posts() {
  local path=$1 deadline=$((SECONDS + 120)) n
  while :; do
    n=$(awk -v p="$path" '$3 == "POST" && $4 == p' "$work/access.log" 2>/dev/null | wc -l)
    [ "$n" -ge "$page" ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || { echo "only $n of $page deliveries reached $path" >&2; return 1; }
    sleep 0.1
  done
}

# Once the client $pid has delivered the page: its CPU time so far, then its end. (The
# plug-in's next tick is five seconds after its start, so it is idle by then.)
finish_client() {  # tag
  wait_for_posts "/hook-$1"
  proc_cpu_ns "$pid" >"$work/cpu-$1"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

run_plugin() {  # scheme, tag
  local state=$work/state-$2
  mkdir -p "$state"
  local trust=()
  [ "$1" = https ] && trust=(SSL_CERT_FILE="$work/ca.pem")
  env -i PATH="$PATH" OSTRA_BASE_URL="http://127.0.0.1:$NGINX_PORT" OSTRA_API_TOKEN=bench-host-token \
    CAMERA_ID=cam-front-door CAMERA_NAME="Front door" OSTRA_PLUGIN_STATE_DIR="$state" PROVIDER=webhook \
    WEBHOOK_URL="$(url_of "$1" "/hook-$2")" WEBHOOK_SECRET=bench-webhook-secret LABELS=person "${trust[@]}" \
    taskset -c 1 "$plugin_bin" 2>>"$work/plugin.log" &
  pid=$!
  finish_client "$2"
}

run_bare() {  # scheme, tag
  local ca=()
  [ "$1" = https ] && ca=("$work/ca.pem")
  taskset -c 1 "$baseline_bin" post "$(url_of "$1" "/hook-$2")" "$page" "$first_ms" "${ca[@]}" --in-loop --hold &
  pid=$!
  finish_client "$2"
}

run_wrk() {  # scheme, tag
  taskset -c 1 wrk -t1 -c1 -d"${wrk_s}s" -s "$work/post.lua" "$(url_of "$1" "/hook-$2")" >"$work/wrk-$2.txt"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$2.txt" >"$work/rate-$2"
}

echo "delivery rate: $reps repetitions, page of $page; nginx on CPU 0, clients on CPU 1"
for rep in $(seq 1 "$reps"); do
  for scheme in http https; do
    run_plugin "$scheme" "plug-$scheme-$rep"
    run_bare "$scheme" "bare-$scheme-$rep"
    run_wrk "$scheme" "wrk-$scheme-$rep"
  done
done
sleep 1.2  # the access log is flushed every second

python3 - "$work" "$reps" "$page" <<'PY'
import os, statistics, sys
work, reps, page = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
posts = {}
bad = 0
for line in open(os.path.join(work, "access.log")):
    f = line.split()
    if len(f) < 5 or f[2] != "POST" or not f[3].startswith("/hook-"):
        continue
    if f[1] != "204":
        bad += 1
    posts.setdefault(f[3][len("/hook-"):], []).append((float(f[0]), f[4]))

def rate(tag):
    p = posts.get(tag, [])[:page]
    if len(p) < page:
        raise SystemExit(f"{tag}: {len(p)} of {page} deliveries")
    return (page - 1) / (p[-1][0] - p[0][0]), len({c for _, c in p})

def read(name):
    with open(os.path.join(work, name)) as f:
        return float(f.read().strip())

print(f"{'proto':6} {'rep':>3} {'plug-in/s':>10} {'bare/s':>10} {'wrk/s':>10} {'plug/bare':>10} {'plug/wrk':>9} {'bare/wrk':>9} "
      f"{'plug us':>8} {'bare us':>8} {'conns':>6}")
summary = {}
for scheme in ("http", "https"):
    rows = []
    for rep in range(1, reps + 1):
        (rp, cp), (rb, cb) = rate(f"plug-{scheme}-{rep}"), rate(f"bare-{scheme}-{rep}")
        rw = read(f"rate-wrk-{scheme}-{rep}")
        up = read(f"cpu-plug-{scheme}-{rep}") / page / 1000
        ub = read(f"cpu-bare-{scheme}-{rep}") / page / 1000
        rows.append((rp / rb, rp / rw, rb / rw, up, ub, rp, rb, rw))
        print(f"{scheme:6} {rep:3} {rp:10.0f} {rb:10.0f} {rw:10.0f} {rp / rb:10.3f} {rp / rw:9.3f} {rb / rw:9.3f} "
              f"{up:8.1f} {ub:8.1f} {cp:>3}/{cb:<2}")
    summary[scheme] = [statistics.median(c) for c in zip(*rows)]
print()
for scheme, m in summary.items():
    print(f"{scheme:5}: plug-in {m[5]:.0f}/s, bare libcurl {m[6]:.0f}/s, wrk -c1 {m[7]:.0f}/s (medians); "
          f"median ratios plug-in/bare {m[0]:.3f}, plug-in/wrk {m[1]:.3f}, bare/wrk {m[2]:.3f}; "
          f"CPU per delivery plug-in {m[3]:.1f} us, bare {m[4]:.1f} us")
print(f"webhook answers other than 204: {bad}")
PY
