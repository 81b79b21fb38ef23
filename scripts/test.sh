#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build (at -O3), then ASan+UBSan, then TSan,
# then a short deterministic run of the file readers' fuzz targets (clang, libFuzzer). Every
# stage builds with warnings as errors (QLTDAQ_WERROR): a new warning fails the suite.
# Usage: scripts/test.sh [plain|asan|tsan|fuzz ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain asan tsan fuzz)
unset QLTDAQ_EMULATE
set -o pipefail
total_passed=0
total_failed=0
for c in "${configs[@]}"; do
  if [ "$c" = fuzz ]; then
    echo "=== fuzz build"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLTDAQ_BUILD_FUZZ=ON \
      -DQLTDAQ_WERROR=ON -DQLTDAQ_SANITIZE=address -DQLTDAQ_BUILD_BENCH=OFF -DQLTDAQ_BUILD_TESTS=ON >/dev/null
    targets=$(cd tests/fuzz && ls *.cpp | sed 's/\.cpp$//; s/^/fuzz_/')
    cmake --build build/fuzz -j "$jobs" --target $targets
    echo "=== fuzz runs"
    for t in $targets; do
      corpus=$(mktemp -d)
      seeds=tests/fuzz/corpus/${t#fuzz_}
      [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/
      if ! ASAN_OPTIONS=detect_leaks=1 build/fuzz/tests/fuzz/$t -seed=1 -runs=30000 -max_len=8192 "$corpus" \
           > build/fuzz/$t.log 2>&1; then
        tail -40 build/fuzz/$t.log
        echo "fuzz: ${total_passed} passed, 1 failed"
        exit 1
      fi
      tail -1 build/fuzz/$t.log
      rm -rf "$corpus"
    done
    continue
  fi
  # TSan runs only where threads run: the tests of the exports, the core, the transport, the USB
  # backends, the units and the read path's allocations, whose reader threads and emulated units
  # run beside the caller, and
  # the C hosts that load, open, close, fork and exit from several threads and copies.
  targets=()
  exclude='^$'
  lines=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  case "$c" in
    # Line tables only: full debug info doubles the compile time of the test batches, and a
    # failing test's backtrace needs no more than file and line. -O3, the Release build's level:
    # the compiler's warnings that only its deeper inlining reaches fail this stage too.
    plain) dir=build/plain; flags=(-DQLTDAQ_SANITIZE= "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -g1 -DNDEBUG"
                                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O3 -g1 -DNDEBUG") ;;
    # The sanitizer stages keep the build type's -O2 with line tables only as well: a report's
    # stack needs file and line, and full debug info would double their compile time.
    asan)  dir=build/asan;  flags=(-DQLTDAQ_SANITIZE=address -DQLTDAQ_BUILD_BENCH=OFF "${lines[@]}") ;;
    tsan)  dir=build/tsan;  flags=(-DQLTDAQ_SANITIZE=thread -DQLTDAQ_BUILD_BENCH=OFF "${lines[@]}")
           targets=(--target qltDAQ test_allocation test_api test_core test_devices test_transport test_usb test_platform
                    test_sensors dlopen_host reload_host open_close_host exit_host fork_host noproc_host
                    fork_exit_host exit_during_load_host held_lock_name_host thread_end_host)
           # The family-wide tables of single-threaded calls (restarts, link and request
           # faults on every family) hold behaviour the plain and ASan stages check already;
           # their threads are those of the chain and cut-short read tests TSan keeps. The
           # every-family and one-unit time-base records, the documented signals of every unit and the
           # every-mode recordings of one unit are the same: one recording at a time, minutes
           # long under TSan, held by the plain and ASan stages. So are the tables over every
           # pair of families and every family idle in a chain, every family's gone unit (and the
           # unit still plugged beside it), and the every-output tables of levels, time units and
           # start fire flags.
           exclude='_NOT_BUILT$|^(install|examples|xvfb)[.]|^Restart[.]|^EveryFamily/LinkFailure[.]|^Families/((Named)?RequestFaults|StaleInput)[.]|^SpeedCoercion[.](EveryFamily|UnitsWithTheirOwnTimerWords)|^DocumentedSignals[.]|RecordsEveryModeOfEveryInput$|^SyncChainEndToEnd[.](EveryPairOfFamiliesThatStartsRecords|AnIdleUnitOfEveryFamilyThatIsGoneFailsStopAndStart)$|^EveryFamily/GoneUnit(Beside)?[.]|^OutputRoutesEndToEnd[.](EveryOutputTakesBothEndsOfItsRangeAndHoldsThem|WhatAnOutputTakesItPlays|DocumentedLongestTimesAreTheOutputsLimits)$|^OutputStartLoadEndToEnd[.]TheStartFiresTheOutputsTheFireFlagSets$' ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
  echo "=== $c build"
  # Test sources in unity batches: a cold build of the suite parses the test framework's and the
  # toolkit's headers once per batch, not once per file.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLTDAQ_UNITY_TESTS=ON -DQLTDAQ_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  echo "=== $c tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  log="$dir/ctest.log"
  status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 -E "$exclude") 2>&1 | tee "$log" || status=$?
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  total_passed=$((total_passed + ${total:-0} - ${failed:-0}))
  total_failed=$((total_failed + ${failed:-0}))
  if [ "$status" -ne 0 ] || [ -z "$line" ]; then
    echo "$c: ${total_passed} passed, $((total_failed > 0 ? total_failed : 1)) failed"
    exit 1
  fi
done
if [[ " ${configs[*]} " == *" plain "* ]]; then
  echo "=== exported symbols"
  bash scripts/check-exports.sh build/plain/libqltDAQ.so
fi
echo "suite: ${total_passed} passed, ${total_failed} failed"
