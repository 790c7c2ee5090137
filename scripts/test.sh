#!/usr/bin/env bash
# Installs what is missing, builds with g++ and runs the whole test suite through CTest.
# NOTIFY_WERROR=ON (as CI sets it) makes every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  ${NOTIFY_WERROR:+-DNOTIFY_WERROR="$NOTIFY_WERROR"} >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2
