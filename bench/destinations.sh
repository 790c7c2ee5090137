#!/usr/bin/env bash
# CPU of one delivery through each HTTP destination (every row of the provider table that
# delivers over HTTP) against the signed webhook's, in the delivering thread's own CPU time, with
# nginx on loopback (bench/nginx.sh, one worker on CPU 0) answering every request with the
# service's success. The client runs on CPU 1.
#
#   bench/destinations.sh [--rounds=R] [--count=N]      defaults 15, 2000
# Environment: BUILD_DIR (default build-bench), BUILD=0 to use the binaries as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh

bench_binaries bench-destinations
work=$(mktemp -d)
cleanup() {
  nginx_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
nginx_start "$work"
taskset -c 1 "$build/bench/bench-destinations" "http://127.0.0.1:$NGINX_PORT/dest" "$@"
