#!/usr/bin/env bash
# What an idle MQTT process costs next to a webhook one: both follow the demo host's camera,
# deliver its one detection, then wait. After IDLE seconds (default 122, two keep-alive periods)
# it prints, per thread, how often it ran and how much CPU it used, from /proc/<pid>/task/*/
# schedstat (utime/stime are tick-sampled and useless at this scale). Everything runs on
# 127.0.0.1: a mosquitto broker with a throw-away configuration, the demo host, two processes.
#   BUILD_DIR  where the binaries are (default build)
#   IDLE       seconds to measure (default 122)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
idle=${IDLE:-122}
bin="$build/plugins/notifications/cmd/notifications/notifications"
host="$build/tools/demo-host/demo-host"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
host_port=$(free_port)

{
  echo "listener $broker_port 127.0.0.1"
  echo "allow_anonymous true"
  [ "$(id -u)" -eq 0 ] && echo "user root"
} > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2> "$work/broker.log" & pids+=($!)
"$host" --port "$host_port" --max 1 > "$work/host.log" 2>&1 & pids+=($!)
sleep 1

common=(OSTRA_BASE_URL="http://127.0.0.1:$host_port" CAMERA_ID=front-door)
env -i "${common[@]}" OSTRA_PLUGIN_STATE_DIR="$work/mqtt" PROVIDER=mqtt \
  MQTT_URL="mqtt://127.0.0.1:$broker_port" "$bin" & mqtt=$!; pids+=($mqtt)
env -i "${common[@]}" OSTRA_PLUGIN_STATE_DIR="$work/webhook" PROVIDER=webhook \
  WEBHOOK_URL="http://127.0.0.1:$host_port/webhook" "$bin" & webhook=$!; pids+=($webhook)

snapshot() {
  for p in $mqtt $webhook; do
    for t in /proc/$p/task/*; do echo "$p ${t##*/} $(cat "$t/schedstat") $(tr ' ' _ < "$t/comm")"; done
  done
}
sleep 10  # the delivery and the first cycles are not idle
snapshot > "$work/before"
sleep "$idle"
snapshot > "$work/after"

echo "idle ${idle} s after one delivery; per thread: times run, CPU"
# schedstat: CPU ns, wait ns, times run.
awk -v m="$mqtt" 'NR == FNR { cpu[$2] = $3; runs[$2] = $5; next }
  { printf "%-8s %-15s runs=%-4d cpu=%.2f ms\n", ($1 == m ? "mqtt" : "webhook"), $6, $5 - runs[$2], ($3 - cpu[$2]) / 1e6 }' \
  "$work/before" "$work/after"
