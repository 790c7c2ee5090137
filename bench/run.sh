#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: the micro benchmarks (Google Benchmark), one
# delivery per HTTP destination against the webhook's (bench/destinations.sh), the delivery
# rate against nginx beside a bare libcurl client and wrk -c1 (bench/throughput.sh), then the
# end-to-end table of the performance targets. Arguments go to bench-e2e:
#   --quick       one repetition, five timing trials, no long run (about a minute)
#   --no-long     skip the two-minute memory and idle run
#   --callgrind   add the instruction count of an idle cycle (valgrind; a few minutes)
#   --no-pin      do not pin the servers to CPU 0 and the client to CPU 1
#   --trust=ca    trust store of the test CA alone instead of the system bundle plus it
#   --only=PARTS  decode,throughput,reconnect,stop,startup,long,callgrind (comma-separated)
#   --reps=N      throughput and reconnect repetitions (default 3); --page=N deliveries per page (default 10000)
# Environment: BUILD_DIR (default build-bench), CXX (default g++), BUILD=0 to use the binaries
# as they are, MICRO=0 to skip the micro benchmarks, RATE=0 to skip the nginx delivery rate
# (RATE_REPS=N repetitions, default 5), E2E=0 to skip the end-to-end run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
bench_binaries bench_micro bench-destinations bench-e2e bench-baseline
if [ "${MICRO:-1}" != 0 ]; then
  "$build/bench/bench_micro" --benchmark_min_time=0.5
  echo
  BUILD=0 BUILD_DIR="$build" bench/destinations.sh
fi
if [ "${RATE:-1}" != 0 ]; then
  echo
  BUILD=0 BUILD_DIR="$build" bench/throughput.sh --reps="${RATE_REPS:-5}"
fi
if [ "${E2E:-1}" != 0 ]; then
  echo
  "$build/bench/bench-e2e" "$@"
fi
