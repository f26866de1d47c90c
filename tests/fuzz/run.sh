#!/usr/bin/env bash
# Builds and runs the libFuzzer targets with clang (not part of the regular build, which uses
# the default compiler). Each tests/fuzz/<name>_fuzz.cpp is linked with the sources listed in
# tests/fuzz/<name>.sources and starts from tests/fuzz/<name>_corpus/.
#   tests/fuzz/run.sh [name] [seconds]     default: every target, 60 seconds each
set -euo pipefail
cd "$(dirname "$0")/../.."
only="${1:-}"
seconds="${2:-60}"
out=build/fuzz
mkdir -p "$out"
for target in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" _fuzz.cpp)
  if [ -n "$only" ] && [ "$only" != "$name" ]; then continue; fi
  mapfile -t sources < <(grep -v '^#' "tests/fuzz/$name.sources" | grep -v '^$')
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc "$target" "${sources[@]}" -o "$out/$name"
  work="$out/${name}_corpus"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "tests/fuzz/${name}_corpus"
done
