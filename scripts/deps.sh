#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine (as root), skipping what is present.
# Usage: scripts/deps.sh [library]
#   library: only what the library and the example host build with (compiler, CMake,
#            pkg-config, wxWidgets, libusb, FFTW, zlib);
#   default: that and the test toolchain (clang 14, GoogleTest, Google Benchmark, Xvfb,
#            dfu-util, umockdev, liquid-dsp, ccache).
set -euo pipefail
pkgs=(g++ gcc cmake make pkg-config libwxgtk3.2-dev libusb-1.0-0-dev libfftw3-dev zlib1g-dev)
if [ "${1:-}" != library ]; then
  pkgs+=(clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dfu-util ccache
         libliquid-dev umockdev libumockdev-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt may hold the lock for a while: try again rather than fail.
  for attempt in 1 2 3 4 5 6; do
    if apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; then break; fi
    [ "$attempt" -eq 6 ] && exit 1
    sleep 10
  done
fi
