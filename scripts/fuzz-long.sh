#!/usr/bin/env bash
# Runs the file readers' fuzz targets for longer than the suite's short deterministic run (not
# part of CI). New inputs that reach new code are merged, minimised, into the seed corpus in
# tests/fuzz/corpus/<target>, so the next CI run starts from them; inputs that crash or time out
# are kept in tests/fuzz/findings/<target> for a regression test and a fix.
# Usage: scripts/fuzz-long.sh [seconds per target, default 600] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLTDAQ_BUILD_FUZZ=ON \
  -DQLTDAQ_SANITIZE=address -DQLTDAQ_BUILD_BENCH=OFF -DQLTDAQ_BUILD_TESTS=ON >/dev/null
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(cd tests/fuzz && ls *.cpp | sed 's/\.cpp$//')
cmake --build build/fuzz -j 4 --target "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/$t
  findings=tests/fuzz/findings/$t
  work=$(mktemp -d)
  mkdir -p "$seeds" "$findings"
  cp "$seeds"/* "$work"/ 2>/dev/null || true
  echo "=== $t: ${seconds}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/tests/fuzz/fuzz_$t -max_total_time="$seconds" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" >"build/fuzz/$t.long.log" 2>&1 || status=$?
  tail -3 "build/fuzz/$t.long.log"
  # Keep only the inputs that add coverage to what the seed corpus already reaches.
  build/fuzz/tests/fuzz/fuzz_$t -merge=1 -max_len=65536 "$seeds" "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
  rmdir "$findings" 2>/dev/null || echo "$t: findings kept in $findings"
  [ "$status" -eq 0 ] || echo "$t: the fuzzer stopped with status $status (see build/fuzz/$t.long.log)"
done
