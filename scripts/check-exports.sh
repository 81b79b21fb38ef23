#!/usr/bin/env bash
# Fails unless the library exports exactly the 18 C functions of the public header.
set -euo pipefail
lib=${1:-build/plain/libqltDAQ.so}
expected="CloseQueltDevice FindHardware GetAnalogInputInfo GetAnalogOutputVoltageRange GetCurrentSamplingInfo GetNumAnalogInputModes GetNumChannels GetSamplingSpeed LoadConfiguration OpenQueltDevice ReadChannelData ReadDataFromDevice RefireAnalogOutput SetAnalogOutputSequence SetAnalogOutputValue SetDigitalOutput StartAcq StopAcq"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbVvRr]$/ {print $3}' \
         | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the C API:"; echo "  expected: $expected"; echo "  actual:   $actual"
  exit 1
fi
echo "exports: the 18 C functions only"
