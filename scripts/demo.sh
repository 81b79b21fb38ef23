#!/usr/bin/env bash
# The main job: builds the library and the example host, then records a few seconds from an
# emulated unit through the C API and writes the samples as CSV.
# Usage: scripts/demo.sh [SECONDS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds=${1:-5}
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLTDAQ_SANITIZE= >/dev/null
cmake --build build/plain --target qltDAQ record -j "$(nproc)"
mkdir -p build/demo
echo "=== recording ${seconds} s from an emulated QLT918"
status=0
QLTDAQ_EMULATE=QLT918 build/plain/examples/record build/demo/trace.log "$seconds" build/demo/recording.csv || status=$?
if [ "$status" -eq 0 ]; then
  echo "=== samples: build/demo/recording.csv ($(($(wc -l < build/demo/recording.csv) - 1)) scans); trace log: build/demo/trace.log"
  head -n 4 build/demo/recording.csv
elif [ "$status" -eq 3 ]; then
  echo "=== the emulated bus held no unit that the library has a driver for; nothing recorded" >&2
fi
exit "$status"
