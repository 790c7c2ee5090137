#!/usr/bin/env bash
# The deployment check: proves that the ways people run the plug-in work, on a clean Debian 12
# made here, with nothing but Debian's archive (the one this machine's apt uses) and loopback.
#   1. package     the CPack .deb, installed with apt into a fresh minbase Debian 12, so that apt
#                  resolves its declared dependencies; it holds notifications and
#                  notifications-check; removing it leaves no file behind
#   2. systemd     that system booted with systemd-nspawn: notifications@front-door, its secrets
#                  given as systemd credentials, delivers signed notifications to the demo host
#                  (which runs out here, on the shared loopback); stops with status 0 within a
#                  second; resumes from its cursor without a repeat; keeps its state under
#                  /var/lib/notifications/front-door as the dynamic user; an environment file
#                  without CAMERA_ID ends with status 2 and is not restarted; the unit's
#                  `systemd-analyze security` exposure is at most 1.4. Readiness and watchdog:
#                  `systemctl start` returns only after the first cycle's heartbeat, StatusText
#                  carries the health text, and a process stopped with SIGSTOP is killed by the
#                  watchdog and started again, resuming from its cursor without a loss. The
#                  metrics file, set up as docs/metrics-and-systemd.md shows (a drop-in, a shared directory of a
#                  group every instance joins), is written there, mode 0644
#   3. image       deploy/Dockerfile built by podman on a debian:12-slim made from the same
#                  system, with notifications-check beside the service; the image's file system, run under systemd-nspawn as its user with the
#                  state directory bound in and secrets as files, delivers and stops with status 0
#   4. kubernetes  deploy/kubernetes rendered for three cameras by `kubectl kustomize` and
#                  validated offline against the Kubernetes API schema
#
# Run it as root: `bash scripts/deploy-check.sh` (CI runs it last). It installs what it needs
# (scripts/install-deps.sh deploy) and cleans up everything it starts, also on failure.
# Knobs (environment):
#   DEPLOY_BUILD_DIR  build whose `package` target makes the .deb and whose demo-host plays the
#                     host system; must be configured with CMAKE_INSTALL_PREFIX=/usr (default
#                     build-deploy, configured here when missing)
#   DEPLOY_CACHE      the Debian systems and the podman storage kept between runs, keyed by the
#                     archive and the package lists (default /var/cache/notifications-deploy-check,
#                     outside the clone, since CI runs in a fresh clone every time)
#   DEPLOY_KEEP=1     keep the work directory (systems, logs) after the run
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
say() { echo "deploy-check: $*"; }
fail() {
  echo "deploy-check: FAILED: $*" >&2
  exit 1
}
# Shows the end of a log under a failure message.
show() {
  if [ -s "$1" ]; then
    echo "--- last lines of $1:" >&2
    tail -n "${2:-25}" "$1" >&2
  fi
}

[ "$(id -u)" -eq 0 ] || fail "run it as root (it boots a container and builds an image)"
bash scripts/install-deps.sh deploy

build=${DEPLOY_BUILD_DIR:-build-deploy}
cache=${DEPLOY_CACHE:-/var/cache/notifications-deploy-check}
node_modules=/usr/local/lib/notifications-deploy-check/node_modules
suite=bookworm
mkdir -p "$cache"
# One run at a time per cache: the systems and the image storage are shared.
exec 9>"$cache/lock"
flock -n 9 || fail "another deploy check is using $cache"
work=$(mktemp -d /var/tmp/notifications-deploy-check.XXXXXX)
# podman's own storage, apart from the machine's. Its run-time state must be at the same place
# on every run with this cache (podman's database remembers it), in a short path (it refuses
# one longer than 50 characters), and goes at the end of each run, as at a reboot; what a run
# that was killed left there goes now (the lock says no other run uses it).
run=/run/notifications-deploy-check-$(realpath "$cache" | sha256sum | cut -c1-8)
rm -rf "$run"
install -d -m 0700 "$run"
podman=(podman --root "$cache/podman" --runroot "$run/storage" --tmpdir "$run/libpod"
  --storage-driver overlay --cgroup-manager cgroupfs --events-backend none)

# Everything this run starts is listed here, so that it can be ended whatever way the run ends.
pids=()
container=""
cleanup() {
  local rc=$? pid
  set +e # every step below is tried, whatever the one before it did
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$container" ]; then "${podman[@]}" rm -f -v "$container" >/dev/null 2>&1 || true; fi
  # Nothing of ours stays mounted (podman unmounts its layers itself; this is the safety net).
  findmnt -rn -o TARGET | grep -F "$work/" | sort -r | while read -r m; do umount -l "$m" || true; done
  findmnt -rn -o TARGET | grep -F -e "$cache/" -e "$run/" | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf "$run"
  if [ "${DEPLOY_KEEP:-}" = 1 ]; then
    say "kept $work"
  else
    rm -rf "$work"
  fi
  if [ "$rc" -ne 0 ]; then echo "deploy-check: failed after $(($(date +%s) - started)) s" >&2; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

timings=()
phase_start=0
begin() {
  phase_start=$(date +%s)
  say "$1 ..."
}
done_phase() { timings+=("$1 $(($(date +%s) - phase_start)) s"); }

# The demo host's counters, read from its statistics route: `demo_stat PORT FIELD`.
demo_stat() {
  curl -fsS --noproxy '*' --max-time 5 "http://127.0.0.1:$1/api/demo/stats" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$2"
}
# Waits up to $3 seconds until counter $2 of the demo host on port $1 reaches $4.
wait_stat() {
  local port=$1 field=$2 limit=$3 want=$4 v=0 t0=$SECONDS
  while [ $((SECONDS - t0)) -lt "$limit" ]; do
    v=$(demo_stat "$port" "$field") || v=0
    [ "$v" -ge "$want" ] && return 0
    sleep 0.5
  done
  return 1
}
# Waits until the plug-in has finished a cycle (the heartbeat ends it), so that a stop right
# after it does not cut a delivery short: a delivery cut short is sent again, by design.
after_heartbeat() {
  local port=$1 n
  n=$(demo_stat "$port" heartbeats)
  wait_stat "$port" heartbeats 15 $((n + 1))
}
# Starts a demo host for camera $1 on a free loopback port; sets demo_port. The secret and the
# token reach it through its environment, never a command line.
demo_port=""
start_demo() {
  local log="$work/demo-$1.log"
  WEBHOOK_SECRET="$secret" OSTRA_API_TOKEN="$token" \
    setsid "$build/tools/demo-host/demo-host" --port 0 --camera "$1" --rate 2 >"$log" 2>&1 &
  pids+=($!)
  demo_port=""
  for _ in $(seq 100); do
    demo_port=$(sed -n 's|^demo-host: listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$log")
    [ -n "$demo_port" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  show "$log"
  fail "the demo host for $1 did not start"
}
random() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
secret="secret-$(random)"
token="token-$(random)"
printf '%s\n' "$secret" "$token" >"$work/secrets.txt" # what no environment may hold

# ------------------------------------------------------------------------------------------
begin "package"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DNOTIFY_TESTS=OFF -DNOTIFY_BENCH=OFF >/dev/null
fi
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
  fail "$build is not configured with CMAKE_INSTALL_PREFIX=/usr, which the package needs"
grep -qx 'NOTIFY_DEMO:BOOL=ON' "$build/CMakeCache.txt" || fail "$build is configured without the demo host"
rm -f "$build"/notifications_*.deb
if ! cmake --build "$build" --target notifications demo-host package >"$work/package.log" 2>&1; then
  show "$work/package.log"
  fail "building the package in $build"
fi
deb=$(ls "$build"/notifications_*.deb)
say "package $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done_phase package

# ------------------------------------------------------------------------------------------
# The Debian systems, made once and kept in the cache under a name derived from what went into
# them: the archive this machine's apt uses (Debian's entries only) and the package lists.
begin "Debian $suite systems"
# shellcheck disable=SC2016 # apt's format, not the shell's
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk -v s="$suite" '($2 == s || $2 == s "-updates" || $2 == s "-security") && $3 == "main" {
      print "deb " $1 " " $2 " main" }' | sort -u)
mirror=$(awk -v s="$suite" '$3 == s { print $2; exit }' <<<"$sources")
[ -n "$mirror" ] || fail "this machine's apt has no Debian $suite main archive to bootstrap from"
# An archive that is a dated snapshot has Release files past their date; apt here is told so.
apt_conf=""
eval "$(apt-config shell valid_until Acquire::Check-Valid-Until)"
if [ "${valid_until:-}" = false ]; then apt_conf='Acquire::Check-Valid-Until "false";'; fi
boot_packages="systemd systemd-sysv dbus"
base_key=$(printf '%s\n' "minbase $suite" "$sources" "$apt_conf" | sha256sum | cut -c1-16)
boot_key=$(printf '%s\n' "$base_key" "$boot_packages" | sha256sum | cut -c1-16)
base="$cache/base-$base_key"
boot="$cache/boot-$boot_key"
if [ ! -d "$base" ]; then
  # Made aside and renamed, so an interrupted run never leaves a half system under the name.
  rm -rf "$cache"/base-* "$cache"/boot-* "$cache/new"
  say "bootstrapping a minbase $suite from $mirror (once; about a minute or more)"
  if ! debootstrap --variant=minbase "$suite" "$cache/new" "$mirror" >"$work/debootstrap.log" 2>&1; then
    show "$work/debootstrap.log"
    fail "debootstrap from $mirror"
  fi
  printf '%s\n' "$sources" >"$cache/new/etc/apt/sources.list"
  if [ -n "$apt_conf" ]; then printf '%s\n' "$apt_conf" >"$cache/new/etc/apt/apt.conf.d/99valid-until"; fi
  rm -rf "$cache/new/var/lib/apt/lists/"* "$cache/new/var/cache/apt/"*.bin
  mv "$cache/new" "$base"
fi
if [ ! -d "$boot" ]; then
  rm -rf "$cache"/boot-* "$cache/new"
  cp -a "$base" "$cache/new"
  say "adding $boot_packages to a copy (once)"
  if ! systemd-nspawn -q -D "$cache/new" --register=no --keep-unit --link-journal=no --pipe \
    /bin/sh -c "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
      apt-get install -y -qq --no-install-recommends $boot_packages && apt-get clean &&
      rm -rf /var/lib/apt/lists/*" </dev/null >"$work/boot-packages.log" 2>&1; then
    show "$work/boot-packages.log"
    fail "installing $boot_packages into the system"
  fi
  mv "$cache/new" "$boot"
fi
done_phase systems

# ------------------------------------------------------------------------------------------
begin "systemd"
sys="$work/boot"
cp -a "$boot" "$sys"
cp "$deb" "$sys/root/notifications.deb"
systemd-nspawn -q -D "$sys" --register=no --keep-unit --link-journal=no --boot \
  --machine="nf-check-$$" </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
pids+=("$nspawn_pid")
init=""
for _ in $(seq 100); do
  init=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$init" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$init" ] || {
  show "$work/boot.log"
  fail "the system did not boot under systemd-nspawn"
}
# A command inside the booted system, with its own clean environment.
inside() {
  nsenter -t "$init" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# Its manager answers once it has set up its socket; then wait for the boot to finish.
state=""
for _ in $(seq 120); do
  state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && break
  sleep 0.5
done
[ "$state" = running ] || {
  inside systemctl --failed --no-pager >&2 || true
  fail "the booted system is '$state', not running"
}

# The package, twice: the first install lets apt resolve the dependencies; the second, on a
# system that has them, shows what the package alone adds, which removing it must take away.
snapshot() {
  (cd "$sys" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
    -o -path ./var/tmp -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/apt \
    -o -path ./var/lib/dpkg -o -path ./var/lib/systemd -o -path ./root/notifications.deb \) -prune \
    -o -printf '%y %m %u:%g %p\n' | sort)
}
if ! inside sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends /root/notifications.deb' \
  >"$work/apt.log" 2>&1; then
  show "$work/apt.log"
  fail "apt-get install of the package into a clean $suite"
fi
inside apt-get remove -y -qq notifications >>"$work/apt.log" 2>&1 || fail "apt-get remove notifications"
snapshot >"$work/without.txt"
inside apt-get install -y -qq --no-install-recommends /root/notifications.deb >>"$work/apt.log" 2>&1 ||
  fail "installing the package again"
snapshot >"$work/with.txt"
added=$(comm -13 "$work/without.txt" "$work/with.txt" | wc -l)
for bin in notifications notifications-check; do
  grep -q " ./usr/bin/$bin\$" "$work/with.txt" || fail "the package did not install /usr/bin/$bin"
done
inside apt-get remove -y -qq notifications >>"$work/apt.log" 2>&1 || fail "removing the package again"
snapshot >"$work/removed.txt"
if ! diff -u "$work/without.txt" "$work/removed.txt" >"$work/leftovers.diff"; then
  show "$work/leftovers.diff" 40
  fail "removing the package changed the system beyond what installing it added"
fi
# shellcheck disable=SC2016 # dpkg's format, not the shell's
status=$(inside dpkg-query -W -f='${db:Status-Abbrev}' notifications 2>/dev/null || true)
[ -z "$status" ] || [ "${status:0:2}" = "un" ] || fail "dpkg still knows the package after removal: '$status'"
say "package: apt resolved its dependencies; it added $added paths and removing it left none"
inside apt-get install -y -qq --no-install-recommends /root/notifications.deb >>"$work/apt.log" 2>&1 ||
  fail "installing the package for the service checks"

start_demo front-door
port=$demo_port
base_url="http://127.0.0.1:$port"
# The settings as docs/deployment.md shows them; the two secrets only as credentials, which systemd
# hands the service as files in its credentials directory (%d).
install -d -m 0700 "$sys/etc/notifications" "$sys/etc/notifications/front-door"
printf 'OSTRA_BASE_URL=%s\nCAMERA_ID=front-door\nCAMERA_NAME=Front door\nLABELS=\nPROVIDER=webhook\nWEBHOOK_URL=%s/webhook\n' \
  "$base_url" "$base_url" >"$sys/etc/notifications/front-door.env"
grep -v '^CAMERA_ID=' "$sys/etc/notifications/front-door.env" >"$sys/etc/notifications/no-camera.env"
chmod 0600 "$sys/etc/notifications/"*.env
(
  umask 0077
  printf '%s\n' "$token" >"$sys/etc/notifications/front-door/ostra-api-token"
  printf '%s\n' "$secret" >"$sys/etc/notifications/front-door/webhook-secret"
)
install -d "$sys/etc/systemd/system/notifications@front-door.service.d"
cat >"$sys/etc/systemd/system/notifications@front-door.service.d/credentials.conf" <<'EOF'
[Service]
LoadCredential=ostra-api-token:/etc/notifications/front-door/ostra-api-token
LoadCredential=webhook-secret:/etc/notifications/front-door/webhook-secret
Environment=OSTRA_API_TOKEN_FILE=%d/ostra-api-token WEBHOOK_SECRET_FILE=%d/webhook-secret
EOF
unit=notifications@front-door.service
journal() { inside journalctl -u "$1" --no-pager -o short-precise >"$work/journal-$1.log" 2>&1 || true; }
unit_fail() {
  inside systemctl status "$unit" --no-pager >"$work/status.log" 2>&1 || true
  journal "$unit"
  show "$work/status.log" 15
  show "$work/journal-$unit.log"
  show "$work/demo-front-door.log" 10
  fail "systemd: $*"
}
prop() { inside systemctl show -P "$2" "$1"; }

# The metrics file as docs/metrics-and-systemd.md sets it up: a directory of a group that every instance joins.
inside groupadd --system notifications-metrics
inside install -d -m 2775 -g notifications-metrics /var/lib/notifications-metrics
install -d "$sys/etc/systemd/system/notifications@.service.d"
printf '%s\n' '[Service]' 'Environment=METRICS_FILE=/var/lib/notifications-metrics/%i.prom' \
  'ReadWritePaths=/var/lib/notifications-metrics' 'SupplementaryGroups=notifications-metrics' \
  >"$sys/etc/systemd/system/notifications@.service.d/metrics.conf"
# The process's first cycle ends with its heartbeat, then READY=1: `systemctl start` (here
# through enable --now) must not return before the demo host has that heartbeat.
ready_after_start() {
  local beats_before=$1 beats
  beats=$(demo_stat "$port" heartbeats)
  [ "$beats" -gt "$beats_before" ] || unit_fail "systemctl start returned before the first cycle's heartbeat"
  [ "$(prop "$unit" ActiveState)" = active ] || unit_fail "not active after systemctl start: $(prop "$unit" ActiveState)"
}
# The detections the demo host got, as their sequence numbers (det-<run>-<n>): none may be
# missing between the first and the last.
no_gap() {
  curl -fsS --noproxy '*' --max-time 5 "http://127.0.0.1:$port/api/demo/stats" | python3 -c '
import json, sys
n = sorted({int(i.rsplit("-", 1)[1]) for i in json.load(sys.stdin)["delivered"]})
missing = sorted(set(range(n[0], n[-1] + 1)) - set(n))
print(len(n), n[0], n[-1], " ".join(map(str, missing[:10])))
sys.exit(1 if missing else 0)'
}

inside systemctl daemon-reload
[ "$(prop "$unit" Type)" = notify ] || unit_fail "the unit is Type=$(prop "$unit" Type), not notify"
inside systemctl enable --now "$unit" >"$work/enable.log" 2>&1 || unit_fail "enable --now $unit"
ready_after_start 0
wait_stat "$port" notifications 40 5 || unit_fail "no notifications reached the demo host within 40 s"
wait_stat "$port" ready_heartbeats 15 1 || unit_fail "no ready heartbeat"
[ "$(demo_stat "$port" rejected)" -eq 0 ] || unit_fail "the demo host rejected notifications (signature)"
pid=$(prop "$unit" MainPID)
uid=$(inside stat -c %u "/proc/$pid")
inside cat "/proc/$pid/environ" >"$work/environ"
if grep -qaF -f "$work/secrets.txt" "$work/environ"; then unit_fail "a secret is in the service's environment"; fi
if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then unit_fail "the service runs as uid $uid, not a dynamic user"; fi
where=$(inside readlink -f /var/lib/notifications/front-door)
owner=$(inside stat -c '%u %a' /var/lib/notifications/front-door/cursor.json) ||
  unit_fail "no /var/lib/notifications/front-door/cursor.json"
[ "$owner" = "$uid 600" ] || unit_fail "cursor.json is '$owner' (owner, mode), not '$uid 600'"
say "systemd: delivering as dynamic uid $uid, state in $where, secrets from credentials"
status_text=$(prop "$unit" StatusText)
[ "$status_text" = "notification delivery active" ] || unit_fail "StatusText is '$status_text'"
metrics=/var/lib/notifications-metrics/front-door.prom
after_heartbeat "$port" || unit_fail "no heartbeat before reading the metrics file"
owner=$(inside stat -c '%u %a' "$metrics") || unit_fail "no metrics file $metrics"
[ "$owner" = "$uid 644" ] || unit_fail "the metrics file is '$owner' (owner, mode), not '$uid 644'"
accepted=$(inside cat "$metrics" |
  sed -n 's/^notifications_deliveries_total{camera_id="front-door",destination="webhook",outcome="accepted"} //p')
[ "${accepted:-0}" -ge 1 ] || unit_fail "the metrics file counts '${accepted:-nothing}' accepted deliveries"
say "systemd: start returned after the first cycle's heartbeat; StatusText \"$status_text\"; $metrics counts $accepted accepted deliveries, mode 0644"

after_heartbeat "$port" || unit_fail "no heartbeat to stop after"
t0=$(date +%s%N)
inside systemctl stop "$unit" || unit_fail "systemctl stop"
stop_ms=$((($(date +%s%N) - t0) / 1000000))
if [ "$(prop "$unit" ExecMainStatus)" != 0 ] || [ "$(prop "$unit" Result)" != success ]; then
  unit_fail "stop: status $(prop "$unit" ExecMainStatus), result $(prop "$unit" Result)"
fi
[ "$stop_ms" -lt 1000 ] || unit_fail "stop took $stop_ms ms"
delivered=$(demo_stat "$port" notifications)
repeats=$(demo_stat "$port" repeats)
beats=$(demo_stat "$port" heartbeats)
inside systemctl start "$unit" || unit_fail "systemctl start after the stop"
ready_after_start "$beats"
wait_stat "$port" notifications 30 $((delivered + 3)) || unit_fail "no new notifications after the restart"
[ "$(demo_stat "$port" repeats)" -eq "$repeats" ] || unit_fail "the restart sent notifications again"
say "systemd: stopped with status 0 in $stop_ms ms; restarted, resumed after $delivered notifications, no repeat"

# The watchdog: a process that makes no progress (here stopped with SIGSTOP between two cycles)
# is killed once WatchdogSec passes without a ping, and Restart=on-failure starts it again,
# which resumes from its cursor.
after_heartbeat "$port" || unit_fail "no heartbeat before SIGSTOP"
old_pid=$(prop "$unit" MainPID)
restarts=$(prop "$unit" NRestarts)
delivered=$(demo_stat "$port" notifications)
inside systemctl kill --kill-whom=main --signal=SIGSTOP "$unit"
t0=$(date +%s)
# WatchdogSec=90s, then SIGABRT (SIGKILL 30 s later if that does not end it), RestartSec=5.
restarted=""
for _ in $(seq 200); do
  if [ "$(prop "$unit" NRestarts)" -gt "$restarts" ] && [ "$(prop "$unit" ActiveState)" = active ]; then
    restarted=$(($(date +%s) - t0))
    break
  fi
  sleep 1
done
[ -n "$restarted" ] || unit_fail "a process stopped with SIGSTOP was not restarted within 200 s"
new_pid=$(prop "$unit" MainPID)
[ "$new_pid" != "$old_pid" ] || unit_fail "the same process ($old_pid) is still the main one"
journal "$unit"
grep -q 'Watchdog timeout' "$work/journal-$unit.log" || unit_fail "no watchdog timeout in the journal"
wait_stat "$port" notifications 30 $((delivered + 3)) || unit_fail "no new notifications after the watchdog's restart"
gaps=$(no_gap) || unit_fail "notifications lost across the watchdog's restart: $gaps"
read -r got first last _ <<<"$gaps"
say "systemd: stopped with SIGSTOP, killed by the watchdog and active again after $restarted s; $got notifications so far (detections $first to $last), none missing, $(($(demo_stat "$port" repeats) - repeats)) repeated"

bad=notifications@no-camera.service
inside systemctl start "$bad" || true
for _ in $(seq 50); do
  [ "$(prop "$bad" ActiveState)" = failed ] && break
  sleep 0.2
done
sleep 6 # past RestartSec=5: a restart would have happened by now
journal "$bad"
if [ "$(prop "$bad" ExecMainStatus)" != 2 ] || [ "$(prop "$bad" NRestarts)" != 0 ] ||
  [ "$(prop "$bad" ActiveState)" != failed ] || ! grep -q 'msg=config' "$work/journal-$bad.log"; then
  show "$work/journal-$bad.log"
  fail "systemd: without CAMERA_ID: status $(prop "$bad" ExecMainStatus), $(prop "$bad" NRestarts) restarts, $(prop "$bad" ActiveState)"
fi
say "systemd: without CAMERA_ID: a \"config\" line, status 2, failed, not restarted"

inside systemd-analyze security --no-pager "$unit" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
[ -n "$exposure" ] || {
  show "$work/security.log"
  fail "systemd-analyze security gave no exposure level"
}
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.4) }' || fail "systemd-analyze security: exposure $exposure, above 1.4"
say "systemd: systemd-analyze security: exposure $exposure"
inside systemctl stop "$unit" || true
kill -TERM "$nspawn_pid"
wait "$nspawn_pid" || true
done_phase systemd

# ------------------------------------------------------------------------------------------
begin "container image"
# A storage that podman no longer opens (left by another version, or with other run-time paths)
# is only a cache: start it afresh.
if ! "${podman[@]}" info >/dev/null 2>"$work/podman-info.log"; then
  say "podman does not open $cache/podman ($(tail -1 "$work/podman-info.log")); starting it afresh"
  rm -rf "$cache/podman" "${run:?}"/*
  if ! "${podman[@]}" info >/dev/null 2>"$work/podman-info.log"; then
    show "$work/podman-info.log"
    fail "podman does not start"
  fi
fi
# debian:12-slim made from the same minbase the way the published one is made: no manuals,
# documentation or translations, and dpkg told to leave them out of later installs too.
slim=docker.io/library/debian:12-slim
if [ "$("${podman[@]}" image inspect --format '{{index .Labels "deploy-check"}}' "$slim" 2>/dev/null)" != "$base_key" ]; then
  cp -a "$base" "$work/slim"
  (
    cd "$work/slim"
    find usr/share/doc -mindepth 1 -not -name copyright -not -type d -delete
    find usr/share/doc -mindepth 1 -type d -empty -delete
    rm -rf usr/share/man/* usr/share/info/* usr/share/locale/* usr/share/groff/* usr/share/lintian/*
    printf '%s\n' 'path-exclude /usr/share/doc/*' 'path-include /usr/share/doc/*/copyright' \
      'path-exclude /usr/share/man/*' 'path-exclude /usr/share/info/*' 'path-exclude /usr/share/locale/*' \
      'path-exclude /usr/share/groff/*' 'path-exclude /usr/share/lintian/*' >etc/dpkg/dpkg.cfg.d/slim
  )
  "${podman[@]}" rmi -f "$slim" >/dev/null 2>&1 || true
  if ! tar -C "$work/slim" -c . | "${podman[@]}" import --change 'CMD ["bash"]' \
    --change "LABEL deploy-check=$base_key" - "$slim" >"$work/import.log" 2>&1; then
    show "$work/import.log"
    fail "podman import of the $suite system"
  fi
  rm -rf "$work/slim"
fi
# The build stage gets a tag of its own, so that pruning what earlier runs left keeps the layers
# with its compilers: only the sources' layers are built again on the next run.
image=localhost/notifications:deploy-check
for target in build final; do
  tag=$image
  [ "$target" = build ] && tag=localhost/notifications-build:deploy-check
  args=(--isolation chroot --network host -f deploy/Dockerfile -t "$tag")
  [ "$target" = build ] && args+=(--target build)
  if ! "${podman[@]}" build "${args[@]}" . >>"$work/podman-build.log" 2>&1; then
    show "$work/podman-build.log" 40
    fail "podman build of deploy/Dockerfile"
  fi
done
"${podman[@]}" image prune -f >/dev/null 2>&1 || true
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
base_size=$("${podman[@]}" image inspect --format '{{.Size}}' "$slim")
# systemd-nspawn knows nothing of the image's configuration: take it from the image.
user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$image")
command=$("${podman[@]}" image inspect --format '{{range .Config.Entrypoint}}{{.}} {{end}}{{range .Config.Cmd}}{{.}} {{end}}' "$image")
mapfile -t image_env < <("${podman[@]}" image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$image" | sed '/^$/d')
[ "$user" = 10001:10001 ] || fail "the image runs as '$user', not 10001:10001"
container="nf-deploy-check-$$"
"${podman[@]}" create --name "$container" "$image" >/dev/null
mkdir "$work/image"
"${podman[@]}" export "$container" | tar -C "$work/image" -x
[ -x "$work/image/usr/bin/notifications-check" ] || fail "the image has no /usr/bin/notifications-check"
"${podman[@]}" rm -v "$container" >/dev/null
container=""
state_dir="$work/image-state"
secrets_dir="$work/image-secrets"
install -d -o 10001 -g 10001 -m 0700 "$state_dir"
install -d -m 0750 -g 10001 "$secrets_dir"
(
  umask 0027
  printf '%s\n' "$token" >"$secrets_dir/ostra-api-token"
  printf '%s\n' "$secret" >"$secrets_dir/webhook-secret"
)
chgrp 10001 "$secrets_dir"/*
start_demo porch
port=$demo_port
env_args=()
for e in "${image_env[@]}"; do env_args+=(--setenv="$e"); done
# As `docker stop` would: SIGTERM to the entry point, which is PID 1 here as in a container.
# shellcheck disable=SC2086 # the command is a word list
systemd-nspawn -q -D "$work/image" --register=no --keep-unit --link-journal=no --user=10001 \
  --kill-signal=SIGTERM --bind="$state_dir:/var/lib/notifications" --bind-ro="$secrets_dir:/run/secrets" \
  "${env_args[@]}" --setenv=OSTRA_BASE_URL="http://127.0.0.1:$port" --setenv=CAMERA_ID=porch \
  --setenv=PROVIDER=webhook --setenv=WEBHOOK_URL="http://127.0.0.1:$port/webhook" \
  --setenv=OSTRA_API_TOKEN_FILE=/run/secrets/ostra-api-token --setenv=WEBHOOK_SECRET_FILE=/run/secrets/webhook-secret \
  -- $command </dev/null >"$work/image-run.log" 2>&1 &
run_pid=$!
pids+=("$run_pid")
image_fail() {
  show "$work/image-run.log"
  show "$work/demo-porch.log" 10
  fail "image: $*"
}
wait_stat "$port" notifications 40 5 || image_fail "no notifications reached the demo host within 40 s"
[ "$(demo_stat "$port" rejected)" -eq 0 ] || image_fail "the demo host rejected notifications (signature)"
after_heartbeat "$port" || image_fail "no heartbeat to stop after"
t0=$(date +%s%N)
kill -TERM "$run_pid"
rc=0
wait "$run_pid" || rc=$?
stop_ms=$((($(date +%s%N) - t0) / 1000000))
[ "$rc" -eq 0 ] || image_fail "stopped with status $rc"
[ "$(stat -c '%u %a' "$state_dir/cursor.json" 2>/dev/null)" = "10001 600" ] ||
  image_fail "no cursor.json of uid 10001, mode 600, in the bound state directory"
say "image: $(numfmt --to=si "$size")B ($(numfmt --to=si "$base_size")B of it the slim base); as uid 10001 it delivered $(demo_stat "$port" notifications), stopped with status 0 in $stop_ms ms"
done_phase image

# ------------------------------------------------------------------------------------------
begin "kubernetes"
k8s="$work/kubernetes"
cp -r deploy/kubernetes "$k8s"
rm -rf "$k8s"/cameras/*/secrets
cameras=(front-door back-yard garage)
for camera in "${cameras[@]}"; do
  if [ ! -d "$k8s/cameras/$camera" ]; then
    mkdir "$k8s/cameras/$camera"
    sed "s/front-door/$camera/g; s/CAMERA_NAME=Front door/CAMERA_NAME=$camera/" \
      "$k8s/cameras/front-door/kustomization.yaml" >"$k8s/cameras/$camera/kustomization.yaml"
    echo "  - cameras/$camera" >>"$k8s/kustomization.yaml"
  fi
  install -d -m 0700 "$k8s/cameras/$camera/secrets"
  printf '%s' "$(random)" >"$k8s/cameras/$camera/secrets/ostra-api-token"
  printf '%s' "$(random)" >"$k8s/cameras/$camera/secrets/webhook-secret"
done
if ! kubectl kustomize "$k8s" >"$work/rendered.yaml" 2>"$work/kustomize.log"; then
  show "$work/kustomize.log"
  fail "kubectl kustomize deploy/kubernetes with three cameras"
fi
if ! NODE_PATH="$node_modules" node scripts/validate-kubernetes.js "$work/rendered.yaml" "${cameras[@]}" \
  >"$work/validate.log" 2>&1; then
  show "$work/validate.log" 40
  fail "kubernetes: the rendered manifests are not valid"
fi
kubectl=$(kubectl version --client 2>/dev/null |
  sed -n 's/.*GitVersion:"\([^"]*\)".*/\1/p; s/^Client Version: \(v[^ ]*\)$/\1/p' || true)
say "kubernetes: kubectl $kubectl: $(sed 's/^validate-kubernetes: //' "$work/validate.log")"
done_phase kubernetes

summary=$(printf '%s, ' "${timings[@]}")
say "passed in $(($(date +%s) - started)) s (${summary%, })"
