#!/usr/bin/env bash
# Runs the service's poll loop under valgrind's memcheck for a few hundred cycles with
# deliveries and failures (the resource-use test, built by g++ in build/), and fails on any
# invalid access, use of uninitialised memory or definite leak. Slow (valgrind runs the code
# many times slower), so it is a script beside CI rather than a ctest.
#   MEMCHECK_CYCLES   measured cycles (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" --target resource_use_test -- -j2

# The tunable keeps the test from running itself again outside valgrind (see the test).
GLIBC_TUNABLES=glibc.malloc.tcache_count=0 RELIABILITY_CYCLES=${MEMCHECK_CYCLES:-300} valgrind --quiet --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
  "$build/tests/reliability/resource_use_test" --gtest_brief=1
echo "memcheck: clean"
