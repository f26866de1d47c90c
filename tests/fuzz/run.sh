#!/usr/bin/env bash
# Long fuzz runs by hand, on the CMake fuzz build (build-fuzz, clang, libFuzzer). Each target
# starts from its committed corpus tests/fuzz/<name>_corpus and keeps what it finds in
# build-fuzz/fuzz/<name>_found; crashes are written beside it as <name>-crash-*.
#   tests/fuzz/run.sh [name] [seconds]     default: every target, 600 seconds each, one after the other
# FUZZ_ARGS adds libFuzzer options (e.g. FUZZ_ARGS="-jobs=8 -workers=8" or "-runs=10000000").
set -euo pipefail
cd "$(dirname "$0")/../.."
only="${1:-}"
seconds="${2:-600}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTU_BUILD_TESTS=OFF \
  -DZENTU_BUILD_BENCH=OFF -DZENTU_FUZZ=ON >/dev/null
found=0
for target in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" _fuzz.cpp)
  if [ -n "$only" ] && [ "$only" != "$name" ]; then continue; fi
  found=1
  cmake --build build-fuzz --target "fuzz_$name"
  work="build-fuzz/fuzz/${name}_found"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  root=$PWD
  # From inside build-fuzz/fuzz, where -jobs writes its fuzz-<n>.log files.
  # shellcheck disable=SC2086
  (cd build-fuzz/fuzz && "./fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="${name}-" ${FUZZ_ARGS:-} "$root/$work" "$root/tests/fuzz/${name}_corpus")
done
if [ "$found" = 0 ]; then echo "no fuzz target named '$only'" >&2; exit 1; fi
