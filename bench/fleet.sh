#!/usr/bin/env bash
# A box full of idle cameras: K `notifications` processes against one nginx host on loopback
# (bench/nginx.sh), and beside them K bare libcurl pollers (bench-poller) the same way, for
# comparison. Both fleets run at the same time over the same window; each process has its own
# base URL path (/plug<i> or /poll<i>), so that nginx's access log tells their heartbeats
# apart. Start times are spread over the 5-second grid, as a real box's would be, a poller
# half a step after each plug-in. For each fleet:
#   CPU          all processes' CPU time (schedstat) over the measured window, as a share of
#                one core; and the plug-in fleet's over the poller fleet's
#   memory       per process from /proc/<pid>/smaps_rollup: private (clean + dirty) and
#                anonymous; median and total
#   heartbeats   from nginx's log over the window: how many, the spacing of each process's
#                heartbeats against the period, and each heartbeat's delay behind its
#                process's grid (placed at the process's earliest heartbeat, so this is
#                jitter); the period is the median over all processes as nginx's wall clock
#                measured it, 5 s unless the machine's clocks run apart
#   stop         SIGTERM to every process of the fleet at once, until the last one has exited
#                (the plug-ins first, while the pollers still run, then the pollers)
# With --metrics a third fleet runs beside them: K plug-ins that each write a metrics file
# (METRICS_FILE, one per process in one directory, as node exporter's textfile collector would
# read them), and its CPU is given over the plain plug-in fleet's of the same window. The files
# go into METRICS_DIR when set (say a directory on /run, a tmpfs), else into the work directory.
# With --three another fleet runs beside them: K plug-ins with three destinations each (webhook,
# ntfy, Gotify), its CPU given over the plain plug-in fleet's and its memory per process.
#
#   bench/fleet.sh [--procs=K] [--seconds=S] [--metrics] [--three] [--only=plug,poll,metr,thre]
#                                                                           defaults 200, 60
# Environment: BUILD_DIR (default build-bench), BUILD=0 to use the binaries as they are,
# NOTIFICATIONS_BIN / POLLER_BIN to measure other binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh

procs=200 seconds=60 kinds="plug poll"
for arg in "$@"; do
  case $arg in
    --procs=*) procs=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --metrics) [[ " $kinds " == *" metr "* ]] || kinds+=" metr" ;;
    --three) [[ " $kinds " == *" thre "* ]] || kinds+=" thre" ;;
    --only=*) kinds=${arg#*=} kinds=${kinds//,/ } ;;
    *) echo "usage: bench/fleet.sh [--procs=K] [--seconds=S] [--metrics] [--three] [--only=plug,poll,metr,thre]" >&2
       exit 2 ;;
  esac
done

bench_binaries

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
pids=()
metrics_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  nginx_stop "$work"
  rm -rf "$work"
  if [ -n "${METRICS_DIR:-}" ]; then rm -rf "$metrics_dir"; fi
}
trap cleanup EXIT
nginx_start "$work"
base="http://127.0.0.1:$NGINX_PORT"
# Where the metrics fleet's files go: a directory of its own made in METRICS_DIR (and removed
# at the end), or beside the state.
metrics_dir=$work/metrics
if [ -n "${METRICS_DIR:-}" ]; then metrics_dir=$(mktemp -d "$METRICS_DIR/fleet-metrics.XXXXXX"); fi
token=bench-host-token

now_us() { echo "${EPOCHREALTIME/./}"; }
# CPU time (ns) of all threads of all the processes, read in one go so that the reading takes
# milliseconds, not a process per reading.
fleet_cpu_ns() {
  local files=() p
  for p in "$@"; do files+=(/proc/"$p"/task/*/schedstat); done
  cat "${files[@]}" 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}

echo "fleet: $procs processes of each kind ($kinds), $seconds s measured; host nginx (one worker on CPU 0)"
# Both fleets run at once, interleaved on the grid (a poller half a step after each plug-in),
# so that their CPU is measured over the same window: this machine's speed drifts more from
# one minute to the next than the difference being measured.
declare -A fleet=()
n_kinds=$(wc -w <<<"$kinds")
gap_us=$((5000000 / procs))
start=$(now_us)
for i in $(seq 0 $((procs - 1))); do
  k=0
  for kind in $kinds; do
    # Spread over the grid; a spawn that is late goes at once.
    ahead=$((start + i * gap_us + k * gap_us / n_kinds - $(now_us)))
    if [ "$ahead" -gt 1000 ]; then sleep "$(printf '0.%06d' "$ahead")"; fi
    if [ "$kind" = thre ]; then
      mkdir -p "$work/state/$kind$i"
      env -i PATH="$PATH" OSTRA_BASE_URL="$base/$kind$i" OSTRA_API_TOKEN="$token" CAMERA_ID="cam$i" \
        OSTRA_PLUGIN_STATE_DIR="$work/state/$kind$i" PROVIDER=webhook,ntfy,gotify WEBHOOK_URL="$base/hook" \
        NTFY_URL="$base/ntfy/topic" GOTIFY_URL="$base/gotify" GOTIFY_TOKEN=tok "$plugin_bin" 2>>"$work/$kind.log" &
    elif [ "$kind" = plug ] || [ "$kind" = metr ]; then
      mkdir -p "$work/state/$kind$i" "$metrics_dir"
      metrics=""
      [ "$kind" = metr ] && metrics="$metrics_dir/cam$i.prom"
      env -i PATH="$PATH" OSTRA_BASE_URL="$base/$kind$i" OSTRA_API_TOKEN="$token" CAMERA_ID="cam$i" \
        OSTRA_PLUGIN_STATE_DIR="$work/state/$kind$i" PROVIDER=webhook WEBHOOK_URL="$base/hook" \
        METRICS_FILE="$metrics" "$plugin_bin" 2>>"$work/$kind.log" &
    else
      "$poller_bin" "$base/poll$i" "cam$i" "$token" 2>>"$work/$kind.log" &
    fi
    pids+=($!)
    fleet[$kind]+=" $!"
    k=$((k + 1))
  done
done
sleep 10  # two cycles each: connections made, start-up over
declare -A cpu0=() cpu1=() mem=() alive=() stop0=() stop1=()
t0=$(now_us)
for kind in $kinds; do cpu0[$kind]=$(fleet_cpu_ns ${fleet[$kind]}); done
sleep "$seconds"
t1=$(now_us)
for kind in $kinds; do cpu1[$kind]=$(fleet_cpu_ns ${fleet[$kind]}); done
for kind in $kinds; do
  mem[$kind]=$(for p in ${fleet[$kind]}; do
    awk '/^Private_(Clean|Dirty):/ {priv += $2} /^Anonymous:/ {anon = $2} /^Pss:/ {pss = $2}
         END {print priv, anon, pss}' /proc/"$p"/smaps_rollup
  done)
  alive[$kind]=$(for p in ${fleet[$kind]}; do kill -0 "$p" 2>/dev/null && echo; done | wc -l)
done
# One fleet after the other, so that each stop is timed alone.
for kind in $kinds; do
  stop0[$kind]=$(now_us)
  kill -TERM ${fleet[$kind]} 2>/dev/null || true
  wait ${fleet[$kind]} 2>/dev/null || true
  stop1[$kind]=$(now_us)
done
pids=()

sleep 1.2  # the access log is flushed every second
window_from=$(awk -v t="$t0" 'BEGIN {printf "%.3f", t / 1e6}')
window_to=$(awk -v t="$t1" 'BEGIN {printf "%.3f", t / 1e6}')
wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e6}')
for kind in $kinds; do
  hb=$(python3 - "$work/access.log" "/$kind" "$window_from" "$window_to" <<'PY'
import statistics, sys
log, prefix, lo, hi = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
every, bad = {}, 0
for line in open(log):
    f = line.split()
    if len(f) < 4 or f[2] != "POST" or not f[3].endswith("/api/plugin/heartbeat"):
        continue
    t = float(f[0])
    if t < lo or t > hi:
        continue
    every.setdefault(f[3].split("/")[1], []).append(t)
    if f[3].startswith(prefix):
        bad += f[1] != "204"
times = {k: v for k, v in every.items() if ("/" + k).startswith(prefix)}
# The period as nginx's clock saw it, the median over every process of both fleets. The
# processes sleep on the monotonic clock and nginx stamps with the wall clock; on this virtual
# machine the two have run apart by up to half a percent for minutes at a time, which would
# read as a lateness growing by 25 ms a cycle in every process alike.
period = statistics.median((v[-1] - v[0]) / (len(v) - 1) for v in every.values() if len(v) > 1)
lates, maxdev, over = [], 0.0, 0
for ts in times.values():
    # The grid of this process: placed at its earliest heartbeat, less its steps.
    g = min(t - period * i for i, t in enumerate(ts))
    lates += [(t - period * i - g) * 1000 for i, t in enumerate(ts)]
    for a, b in zip(ts, ts[1:]):
        d = abs(b - a - period) * 1000
        maxdev = max(maxdev, d)
        over += d > 50
lates.sort()
n = len(lates)
pick = lambda q: lates[min(n - 1, int(q * n))] if n else 0
print(n, len(times), bad, "%.1f" % maxdev, over, "%.1f" % pick(0.5), "%.1f" % pick(0.99),
      "%.1f" % (lates[-1] if n else 0), sum(x > 50 for x in lates), "%.4f" % period)
PY
)
  read -r hb_total hb_procs hb_bad hb_maxdev hb_over hb_med hb_p99 hb_max hb_late hb_period <<<"$hb"

  echo
  case $kind in
    plug) what="notifications" ;;
    metr) what="notifications, each writing its METRICS_FILE" ;;
    thre) what="notifications, three destinations each" ;;
    *) what="bare libcurl poller" ;;
  esac
  echo "== $kind ($what): $procs processes, ${alive[$kind]} alive at the end of the window"
  awk -v c0="${cpu0[$kind]}" -v c1="${cpu1[$kind]}" -v w="$wall_s" -v k="$procs" 'BEGIN {
    printf "CPU            %.1f%% of one core (%.1f ms per second; %.0f us per process and cycle)\n",
      (c1 - c0) / 1e9 / w * 100, (c1 - c0) / 1e6 / w, (c1 - c0) / 1e3 / k / (w / 5) }'
  echo "${mem[$kind]}" | sort -n | awk '{priv[NR] = $1; sp += $1; sa += $2; spss += $3; print $2 > "/dev/stderr"}
    END {m = int((NR + 1) / 2); printf "%.2f %.1f %.1f %.1f\n", priv[m] / 1024, sp / 1024, sa / 1024, spss / 1024}' \
    2>"$work/anon" >"$work/priv"
  read -r priv_med priv_total anon_total pss_total <"$work/priv"
  anon_med=$(median <"$work/anon" | awk '{printf "%.2f", $1 / 1024}')
  echo "memory         private $priv_med MiB median, $priv_total MiB total; anonymous $anon_med MiB median, $anon_total MiB total; Pss $pss_total MiB total"
  echo "heartbeats     $hb_total from $hb_procs processes in ${wall_s} s ($hb_bad not 204); spacing off the period by at most $hb_maxdev ms ($hb_over over 50 ms)"
  echo "               behind the grid: median $hb_med ms, p99 $hb_p99 ms, max $hb_max ms ($hb_late over 50 ms); period on nginx's clock $hb_period s"
  awk -v a="${stop0[$kind]}" -v b="${stop1[$kind]}" 'BEGIN {printf "stop           %.1f ms from SIGTERM to the last exit\n", (b - a) / 1000}'
  if [ -s "$work/$kind.log" ]; then echo "log lines      $(wc -l <"$work/$kind.log") (first: $(head -1 "$work/$kind.log"))"; fi
done
# The ratios of the fleets that ran.
ratio() {
  [ -n "${cpu0[$1]:-}" ] && [ -n "${cpu0[$2]:-}" ] || return 0
  awk -v a0="${cpu0[$1]}" -v a1="${cpu1[$1]}" -v b0="${cpu0[$2]}" -v b1="${cpu1[$2]}" -v t="$3" \
    'BEGIN {printf "CPU of the %s in the same window: %.3f\n", t, (a1 - a0) / (b1 - b0)}'
}
echo
ratio plug poll "plug-in fleet over the poller fleet"
ratio metr plug "fleet writing metrics files over the plain plug-in fleet"
ratio thre plug "fleet with three destinations each over the plain plug-in fleet"
