#!/usr/bin/env bash
# The main job: builds the library and the example host, records a few seconds from an
# emulated QLT918 through the C API (examples/record.c) and shows what was recorded.
# Usage: scripts/demo.sh [SECONDS]   (default 3)
#
# The emulated QLT918 carries a documented signal (docs/emulated-units.md): input k
# (0-based) is a sine of k + 1 Hz with an amplitude of 1 V around 0 V. The default settings
# record inputs 1-5 at 100 Hz, so channel 1 goes through one period per second, channel 2
# through two, and each channel's minimum and maximum come out near -1 V and +1 V.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the library and the example host need: no test toolchain, no tests or benchmarks.
bash scripts/deps.sh library
seconds=${1:-3}
cmake -S . -B build/demo/build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLTDAQ_SANITIZE= -DQLTDAQ_BUILD_TESTS=OFF \
      -DQLTDAQ_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo/build --target qltDAQ record -j "$(nproc)"
mkdir -p build/demo
csv=build/demo/recording.csv
echo "=== recording ${seconds} s from an emulated QLT918"
status=0
QLTDAQ_EMULATE=QLT918 build/demo/build/examples/record build/demo/trace.log "$seconds" "$csv" || status=$?
if [ "$status" -eq 3 ]; then
  echo "=== the emulated bus held no unit that the library has a driver for; nothing recorded" >&2
fi
[ "$status" -eq 0 ] || exit "$status"

echo
echo "=== what was recorded: $(($(wc -l < "$csv") - 1)) scans in $csv (trace log: build/demo/trace.log)"
echo "--- every 0.1 s of the first second (channel k is a sine of k Hz, 1 V amplitude):"
awk -F, 'NR == 1 { printf "%8s", "time (s)"; for (i = 2; i <= NF; i++) printf "%12s", $i; print ""; next }
         NR <= 102 && (NR - 2) % 10 == 0 { printf "%8.2f", $1; for (i = 2; i <= NF; i++) printf "%12.4f", $i; print "" }' "$csv"
echo "--- channel 1 over the first second (one period of its 1 Hz sine):"
awk -F, 'NR > 1 && NR <= 101 && (NR - 2) % 5 == 0 {
           n = int(($2 + 1.0) * 20 + 0.5); if (n < 0) n = 0; if (n > 40) n = 40
           bar = ""; for (i = 0; i < n; i++) bar = bar "#"
           printf "%6.2f s %8.4f V |%s\n", $1, $2, bar }' "$csv"
