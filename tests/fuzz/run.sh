#!/usr/bin/env bash
# Builds and runs the libFuzzer targets with clang (not part of the regular build, which uses
# the default compiler). Each tests/fuzz/<name>_fuzz.cpp is linked with the sources listed in
# tests/fuzz/<name>.sources and the link flags in tests/fuzz/<name>.libs (if any). It starts
# from tests/fuzz/<name>_corpus/, or, for a target without one, from the small seeds the target
# program writes itself when run with ZENTU_FUZZ_SEEDS=<folder>.
#   tests/fuzz/run.sh [name] [seconds]     default: every target, 60 seconds each
# FUZZ_ARGS adds libFuzzer options (e.g. FUZZ_ARGS="-jobs=2 -workers=2" or "-runs=2000").
set -euo pipefail
cd "$(dirname "$0")/../.."
only="${1:-}"
seconds="${2:-60}"
out=build/fuzz
mkdir -p "$out/generated/core/storage"
# The telemetry message code, generated as the regular build does; replaced only when it changed,
# so that runs of several targets at once never compile a half-written file.
gen=$(mktemp -d)
protoc --proto_path=src/core/storage --cpp_out="$gen" src/core/storage/dashcam.proto
for f in "$gen"/*; do
  cmp -s "$f" "$out/generated/core/storage/$(basename "$f")" || mv "$f" "$out/generated/core/storage/"
done
rm -rf "$gen"
found=0
for target in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" _fuzz.cpp)
  if [ -n "$only" ] && [ "$only" != "$name" ]; then continue; fi
  found=1
  mapfile -t sources < <(grep -v '^#' "tests/fuzz/$name.sources" | grep -v '^$')
  libs=()
  if [ -f "tests/fuzz/$name.libs" ]; then mapfile -t libs < <(grep -v '^#' "tests/fuzz/$name.libs" | grep -v '^$'); fi
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc -Itests -I"$out/generated" "$target" "${sources[@]}" "${libs[@]}" -o "$out/$name"
  work="$out/${name}_corpus"
  mkdir -p "$work"
  seeds="tests/fuzz/${name}_corpus"
  if [ ! -d "$seeds" ]; then
    seeds="$out/${name}_seeds"
    ZENTU_FUZZ_SEEDS="$seeds" "$out/$name"
  fi
  echo "fuzzing $name for ${seconds}s"
  # From inside build/fuzz, where -jobs writes its fuzz-<n>.log files and crashes are kept.
  root=$PWD
  # shellcheck disable=SC2086
  (cd "$out" && "./$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="${name}-" ${FUZZ_ARGS:-} "$root/$work" "$root/$seeds")
done
if [ "$found" = 0 ]; then echo "no fuzz target named '$only'" >&2; exit 1; fi
