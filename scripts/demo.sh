#!/usr/bin/env bash
# The README's first command: installs what is missing, builds the service, its check and the
# demo host, runs the check once with --dry-run against the demo host, then runs the host and the
# service on 127.0.0.1 so that signed webhook notifications scroll by within seconds.
# Ctrl-C (or SIGTERM) stops both in order and leaves nothing running. (A shell starts a
# background job with Ctrl-C ignored, and then no script can catch it: stop such a run with
# SIGTERM, `kill <pid>`.)
#
# Run it as root on a fresh machine (it may need to install packages). Under sudo, only the
# package installation runs as root; the build and the demo run as the user who called sudo,
# so that build/ stays theirs and `bash scripts/test.sh` works afterwards without sudo.
#
# Knobs (environment): DEMO_PORT (8787), DEMO_RATE (frames per second, 1), DEMO_FAIL_EVERY
# (answer every n-th notification with 503 to watch a retry; off), CAMERA_ID (front-door),
# BUILD_DIR (build). LABELS, MINIMUM_CONFIDENCE and COOLDOWN_SECONDS reach the plug-in as they
# are, through the environment it inherits: COOLDOWN_SECONDS=10 thins the stream to at most one
# notification per label every 10 s of detection time.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${NOTIFY_DEMO_AS_USER:-}" ]; then
  bash scripts/install-deps.sh
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ -n "${SUDO_GID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    home=$(getent passwd "$SUDO_UID" | cut -d: -f6 || true)
    export NOTIFY_DEMO_AS_USER=1 HOME="${home:-/nonexistent}"
    # setpriv replaces this process instead of adding a parent, so signals still reach us.
    exec setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups -- bash "$0" "$@"
  fi
fi

build=${BUILD_DIR:-build}
port=${DEMO_PORT:-8787}
camera=${CAMERA_ID:-front-door}
# A fresh random secret per run, shared by the sender and the receiver only.
secret="demo-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

# The same optimised configuration as scripts/test.sh, so that running one after the other in
# the same build directory does not rebuild everything.
echo "demo: building in $build/ (the first time takes a few minutes) ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" --target notifications notifications-check demo-host >/dev/null
host_bin="$build/tools/demo-host/demo-host"
plugin_bin="$build/plugins/notifications/cmd/notifications/notifications"
check_bin="$build/plugins/notifications/cmd/notifications-check/notifications-check"
state="$(cd "$build" && pwd)/demo-state"
mkdir -p "$state"

host_pid=""
plugin_pid=""
stopping=0

# Each child gets exactly one signal, from here: they run in sessions of their own (setsid),
# so a Ctrl-C in the terminal reaches this script only, which passes it on.
stop() {
  stopping=1
  local pid
  for pid in "$plugin_pid" "$host_pid"; do
    if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; fi
  done
}
# Whatever way this script ends, nothing it started is left behind.
finish() {
  local pid
  for pid in "$plugin_pid" "$host_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
# Waits until a child has ended, also when a signal interrupts `wait`, and stores its status.
reap() {
  while kill -0 "$1" 2>/dev/null; do wait "$1" 2>/dev/null || true; done
  local rc=0
  wait "$1" 2>/dev/null || rc=$?
  printf -v "$2" '%s' "$rc"
}
trap stop INT TERM HUP
trap finish EXIT

# The secret travels in the environment, not on a command line that `ps` would show.
WEBHOOK_SECRET="$secret" setsid "$host_bin" --port "$port" --camera "$camera" --rate "${DEMO_RATE:-1}" \
  ${DEMO_FAIL_EVERY:+--fail-every "$DEMO_FAIL_EVERY"} &
host_pid=$!

# Wait until the demo host accepts connections (or has given up, e.g. on a busy port).
for _ in $(seq 100); do
  if ! kill -0 "$host_pid" 2>/dev/null; then
    reap "$host_pid" rc
    host_pid=""
    echo "demo: demo-host could not start (status $rc); try another port: DEMO_PORT=18787 bash scripts/demo.sh" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

base="http://127.0.0.1:$port"
# The plug-in's settings as a systemd environment file, for notifications-check: readable by
# this user alone, since it holds the secret, which no command line or output line shows.
check_env="$state/demo.env"
(
  umask 077
  printf '%s\n' "OSTRA_BASE_URL=$base" "CAMERA_ID=$camera" "CAMERA_NAME='Front door'" "PROVIDER=webhook" \
    "WEBHOOK_URL=$base/webhook" "WEBHOOK_SECRET=$secret" "OSTRA_PLUGIN_STATE_DIR=$state" >"$check_env"
)
echo "demo: checking the settings first (notifications-check --dry-run: the host is asked, nothing is sent):"
if ! "$check_bin" --env-file "$check_env" --dry-run | sed 's/^/  /'; then
  echo "demo: notifications-check reports a problem (above)" >&2
fi
echo "demo: starting notifications: PROVIDER=webhook WEBHOOK_URL=$base/webhook OSTRA_BASE_URL=$base"
echo "demo: CAMERA_ID=$camera OSTRA_PLUGIN_STATE_DIR=$state (a random WEBHOOK_SECRET is shared with the demo host)"
filters=""
for var in LABELS MINIMUM_CONFIDENCE COOLDOWN_SECONDS; do
  if [ -n "${!var:-}" ]; then filters+=" $var=${!var}"; fi
done
if [ -n "$filters" ]; then echo "demo: filter from your environment:$filters"; fi
echo "demo: it polls every 5 s, so notifications arrive in bursts; press Ctrl-C to stop both."
echo "demo: a test notification meanwhile, from another terminal: $check_bin --env-file $check_env"
# Exported in a subshell rather than passed to `env`, so no secret shows on a command line.
# NO_PROXY: a proxy configured in this shell must not see the loopback traffic.
(
  export OSTRA_BASE_URL="$base" CAMERA_ID="$camera" CAMERA_NAME="Front door" PROVIDER=webhook \
    WEBHOOK_URL="$base/webhook" WEBHOOK_SECRET="$secret" OSTRA_PLUGIN_STATE_DIR="$state" \
    NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
  exec setsid "$plugin_bin"
) &
plugin_pid=$!

# Sleep until a signal arrives or one of the two ends by itself.
wait -n "$host_pid" "$plugin_pid" || true
if [ "$stopping" -eq 0 ]; then
  echo "demo: one of the two processes ended by itself; stopping the other" >&2
  stop
  stopping=2
fi

plugin_rc=0
host_rc=0
reap "$plugin_pid" plugin_rc
reap "$host_pid" host_rc
plugin_pid=""
host_pid=""
echo "demo: stopped; notifications exited with status $plugin_rc, demo-host with $host_rc."
echo "demo: the plug-in's read position is in $state/cursor.json"
if [ "$stopping" -ne 1 ] || [ "$plugin_rc" -ne 0 ] || [ "$host_rc" -ne 0 ]; then exit 1; fi
