#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build, then ASan+UBSan, then TSan.
# Usage: scripts/test.sh [plain|asan|tsan ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain asan tsan)
export QLTDAQ_EMULATE=
unset QLTDAQ_EMULATE
for c in "${configs[@]}"; do
  case "$c" in
    plain) dir=build/plain; flags=(-DQLTDAQ_SANITIZE=) ;;
    asan)  dir=build/asan;  flags=(-DQLTDAQ_SANITIZE=address -DQLTDAQ_BUILD_BENCH=OFF) ;;
    tsan)  dir=build/tsan;  flags=(-DQLTDAQ_SANITIZE=thread -DQLTDAQ_BUILD_BENCH=OFF) ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
  echo "=== $c build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $c tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
if [[ " ${configs[*]} " == *" plain "* ]]; then
  echo "=== exported symbols"
  bash scripts/check-exports.sh build/plain/libqltDAQ.so
fi
