#!/usr/bin/env bash
# Builds the whole tree (product, tests, fuzz replays, benchmarks) in every standard build type
# with g++ 12 and clang 14, every warning an error, and reports each combination. CI builds three
# of these; this is the full proof, for a release or after a compiler upgrade. Build directories
# go under ${BUILD_TYPES_DIR:-build-types}/ and are kept, so a second run is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_TYPES_DIR:-build-types}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p "$root"
failed=0
for compiler in g++ clang++-14; do
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    dir="$root/$compiler-$type"
    if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_COMPILER="$compiler" \
      -DNOTIFY_WERROR=ON "${launcher[@]}" >"$dir.log" 2>&1 &&
      cmake --build "$dir" >>"$dir.log" 2>&1; then
      echo "ok      $compiler $type"
    else
      echo "FAILED  $compiler $type (see $dir.log)"
      failed=1
    fi
  done
done
exit "$failed"
