#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each one for a bounded time from its seed corpus. Fails on any crash,
# leak, sanitizer report or broken invariant; the input that caused it is kept in
# build-fuzz/artifacts/<target>/. The seed corpus in the repository is only read.
#   FUZZ_SECONDS   time per target (default 8)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   NOTIFY_WERROR  ON makes every warning an error (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-8}
build=build-fuzz
# Every fuzz/<target>.cc is a target, as fuzz/CMakeLists.txt finds them.
all_targets=()
for src in fuzz/*_fuzz.cc; do
  name=${src##*/}
  all_targets+=("${name%.cc}")
done
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DNOTIFY_FUZZ=ON -DNOTIFY_TESTS=OFF -DNOTIFY_BENCH=OFF ${NOTIFY_WERROR:+-DNOTIFY_WERROR="$NOTIFY_WERROR"} >/dev/null
cmake --build "$build" --target "${targets[@]}" -- -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
total_runs=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$build/$t.log"
  # New inputs go to the scratch corpus (first directory); the seeds are read from the second.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf 'fuzz %-22s ok    %8s runs in %ss, coverage %s\n' "$t" "${runs:-?}" "$seconds" "${cov:-?}"
    total_runs=$((total_runs + ${runs:-0}))
  else
    printf 'fuzz %-22s FAILED (log: %s, inputs: %s)\n' "$t" "$log" "$artifacts"
    grep -E 'ERROR|invariant broken|detail:|SUMMARY' "$log" | head -20 || true
    failed+=("$t")
  fi
done

echo "fuzz: ${#targets[@]} targets, $total_runs runs, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
