#!/usr/bin/env bash
# CPU of one idle cycle (an empty feed page, then the heartbeat): the real `notifications`
# binary against bench-poller, a bare libcurl program that makes the same two requests on one
# reused handle on the same 5-second grid. nginx on loopback is the host (bench/nginx.sh).
#
# Each run starts PAIRS plug-ins and PAIRS pollers, their start times spread over the 5-second
# grid so that no two of them ever run at once, lets two cycles pass (connection set-up and
# start-up are not idle work), then reads every process's CPU time from
# /proc/<pid>/task/*/schedstat at a quiet moment, and again CYCLES cycles later. Reported: CPU
# per cycle of each process, and the median over runs and pairs of the plug-in/poller ratio of
# the pair that ran side by side.
#
#   bench/idle.sh [--runs=R] [--pairs=P] [--cycles=N] [--three|--switches]   defaults 3, 3, 12 (about 3.5 minutes)
#
# --three: a camera with three destinations (webhook, ntfy, Gotify) against the same plug-in with
# one (the webhook) in place of the poller; the ratio is then three destinations over one.
# --switches: the webhook camera with its switches on (SWITCH_TOPIC, HOMEASSISTANT_DISCOVERY, a
# mosquitto broker on loopback) against the same camera without them; the ratio is then the
# switches' share of an idle cycle.
# Environment: BUILD_DIR (default build-bench), BUILD=0 to use the binaries as they are,
# NOTIFICATIONS_BIN / POLLER_BIN to measure other binaries (an older build, say).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh

runs=3 pairs=3 cycles=12 three=0 switches=0
for arg in "$@"; do
  case $arg in
    --three) three=1 ;;
    --switches) switches=1 three=1 ;;
    --runs=*) runs=${arg#*=} ;;
    --pairs=*) pairs=${arg#*=} ;;
    --cycles=*) cycles=${arg#*=} ;;
    *) echo "usage: bench/idle.sh [--runs=R] [--pairs=P] [--cycles=N] [--three|--switches]" >&2; exit 2 ;;
  esac
done

bench_binaries

work=$(mktemp -d)
pids=()
broker_pid=
cleanup() {
  for p in "${pids[@]}" $broker_pid; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  nginx_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
nginx_start "$work"
base="http://127.0.0.1:$NGINX_PORT"
if [ "$switches" = 1 ]; then
  broker_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  {
    echo "listener $broker_port 127.0.0.1"
    echo "allow_anonymous true"
    [ "$(id -u)" -eq 0 ] && echo "user root"
  } >"$work/mosquitto.conf"
  taskset -c 0 /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/broker.log" &
  broker_pid=$!
  sleep 0.5
fi
token=bench-host-token

# Offsets within the 5-second grid: plug-in i at i*step, its poller half a period later.
step=$(awk -v p="$pairs" 'BEGIN {printf "%.6f", 5 / (2 * p)}')

echo "idle cycle: $runs runs x $pairs pairs x $cycles cycles; host nginx on CPU 0, clients on CPU 1"
printf '%-4s %-5s %14s %14s %8s %12s %12s\n' run pair "plug-in us" "poller us" ratio "plug-in cs" "poller cs"
ratios=() plug_us=() poll_us=()
for run in $(seq 1 "$runs"); do
  pids=()
  t0=$(awk -v n="$EPOCHREALTIME" 'BEGIN {printf "%.6f", n + 0.2}')
  declare -A pid_of=()
  # Start order follows the grid: plug-in 0, plug-in 1, ..., poller 0, poller 1, ...
  for kind in plug poll; do
    for i in $(seq 0 $((pairs - 1))); do
      at=$(awk -v t="$t0" -v i="$i" -v s="$step" -v k="$kind" 'BEGIN {printf "%.6f", t + i * s + (k == "poll" ? 2.5 : 0)}')
      sleep_until "$at"
      if [ "$kind" = plug ] && [ "$switches" = 1 ]; then
        mkdir -p "$work/state-$run-$i"
        env -i PATH="$PATH" OSTRA_BASE_URL="$base/plug$i" OSTRA_API_TOKEN="$token" CAMERA_ID="cam$i" \
          OSTRA_PLUGIN_STATE_DIR="$work/state-$run-$i" PROVIDER=webhook WEBHOOK_URL="$base/hook" \
          SWITCH_TOPIC="notifications/cam$i" HOMEASSISTANT_DISCOVERY=homeassistant \
          MQTT_URL="mqtt://127.0.0.1:$broker_port" \
          taskset -c 1 "$plugin_bin" 2>>"$work/plugin.log" &
      elif [ "$kind" = plug ] && [ "$three" = 1 ]; then
        mkdir -p "$work/state-$run-$i"
        env -i PATH="$PATH" OSTRA_BASE_URL="$base/plug$i" OSTRA_API_TOKEN="$token" CAMERA_ID="cam$i" \
          OSTRA_PLUGIN_STATE_DIR="$work/state-$run-$i" PROVIDER=webhook,ntfy,gotify WEBHOOK_URL="$base/hook" \
          NTFY_URL="$base/ntfy/topic" GOTIFY_URL="$base/gotify" GOTIFY_TOKEN=tok \
          taskset -c 1 "$plugin_bin" 2>>"$work/plugin.log" &
      elif [ "$kind" = plug ] || [ "$three" = 1 ]; then
        mkdir -p "$work/state-$run-$i-$kind"
        env -i PATH="$PATH" OSTRA_BASE_URL="$base/$kind$i" OSTRA_API_TOKEN="$token" CAMERA_ID="cam$i" \
          OSTRA_PLUGIN_STATE_DIR="$work/state-$run-$i-$kind" PROVIDER=webhook WEBHOOK_URL="$base/hook" \
          taskset -c 1 "$plugin_bin" 2>>"$work/plugin.log" &
      else
        taskset -c 1 "$poller_bin" "$base/poll$i" "cam$i" "$token" 2>>"$work/poller.log" &
      fi
      pid_of[$kind$i]=$!
      pids+=($!)
    done
  done
  # A quiet moment: a quarter of a step after plug-in 0's grid point, two cycles in.
  quiet=$(awk -v t="$t0" -v s="$step" 'BEGIN {printf "%.6f", t + 10 + s / 2}')
  sleep_until "$quiet"
  declare -A before=() cs_before=()
  for key in "${!pid_of[@]}"; do
    before[$key]=$(proc_cpu_ns "${pid_of[$key]}")
    cs_before[$key]=$(cat /proc/"${pid_of[$key]}"/task/*/status | awk '/^voluntary_ctxt_switches/ {s+=$2} END {print s}')
  done
  sleep_until "$(awk -v q="$quiet" -v n="$cycles" 'BEGIN {printf "%.6f", q + 5 * n}')"
  declare -A after=() cs_after=()
  for key in "${!pid_of[@]}"; do
    after[$key]=$(proc_cpu_ns "${pid_of[$key]}")
    cs_after[$key]=$(cat /proc/"${pid_of[$key]}"/task/*/status | awk '/^voluntary_ctxt_switches/ {s+=$2} END {print s}')
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # Only these: a bare `wait` would also wait for the broker, which runs on to the next run.
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
  for i in $(seq 0 $((pairs - 1))); do
    a=$(( (after[plug$i] - before[plug$i]) / cycles ))
    b=$(( (after[poll$i] - before[poll$i]) / cycles ))
    ca=$(awk -v x="${cs_after[plug$i]}" -v y="${cs_before[plug$i]}" -v n="$cycles" 'BEGIN {printf "%.1f", (x - y) / n}')
    cb=$(awk -v x="${cs_after[poll$i]}" -v y="${cs_before[poll$i]}" -v n="$cycles" 'BEGIN {printf "%.1f", (x - y) / n}')
    r=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')
    printf '%-4s %-5s %14.1f %14.1f %8s %12s %12s\n' "$run" "$i" "$(awk -v a="$a" 'BEGIN {print a / 1000}')" \
      "$(awk -v b="$b" 'BEGIN {print b / 1000}')" "$r" "$ca" "$cb"
    ratios+=("$r") plug_us+=("$a") poll_us+=("$b")
  done
  unset pid_of before after cs_before cs_after
done

sleep 1.2  # the access log is flushed every second
# Every process must have been answered: a client that failed fast would look cheap.
bad=$(awk '$2 != 200 && $2 != 204' "$work/access.log" | wc -l)
gets=$(awk '$3 == "GET"' "$work/access.log" | wc -l)
posts=$(awk '$3 == "POST" && $4 ~ /heartbeat$/' "$work/access.log" | wc -l)
echo
echo "requests: $gets feed, $posts heartbeats, $bad not 200/204; log lines from the plug-ins: $(wc -l <"$work/plugin.log")"
echo "median CPU per idle cycle: plug-in $(printf '%s\n' "${plug_us[@]}" | median | awk '{printf "%.1f", $1 / 1000}') us," \
  "poller $(printf '%s\n' "${poll_us[@]}" | median | awk '{printf "%.1f", $1 / 1000}') us"
echo "median of the pair ratios (plug-in / poller): $(printf '%s\n' "${ratios[@]}" | median)"
