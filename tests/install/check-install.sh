#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds examples/record.c against the
# installed copy with pkg-config and with find_package(qltDAQ), and runs both hosts.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR WORK_DIR   (CC, QLTDAQ_SANITIZE_FLAGS from the env)
set -euo pipefail
build=$1 src=$2 work=$3
cc=${CC:-cc}
flags=${QLTDAQ_SANITIZE_FLAGS:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

lib=$(find "$prefix" -name 'libqltDAQ.so.1' | head -1)
[ -n "$lib" ] || { echo "libqltDAQ.so.1 not installed"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqltDAQ.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
libdir=$(dirname "$lib")
[ -e "$libdir/libqltDAQ.so" ] || { echo "no development link libqltDAQ.so"; exit 1; }
rule=$(find "$prefix/lib/udev/rules.d" -name '*qltdaq.rules' | head -1)
[ -n "$rule" ] && grep -q 'TAG+="uaccess"' "$rule" || { echo "udev rule missing or without uaccess"; exit 1; }
[ -f "$prefix/include/qltDAQ.h" ] || { echo "header not installed"; exit 1; }

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
$cc $flags -o "$work/record-pc" "$src/examples/record.c" $(pkg-config --cflags --libs qltdaq)
# CMake package
cmake -S "$src/tests/install" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DRECORD_SOURCE="$src/examples/record.c" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake-host.log"
cmake --build "$work/cmake-host" >>"$work/cmake-host.log"

unset QLTDAQ_EMULATE
for host in "$work/record-pc" "$work/cmake-host/record"; do
  # Both load the installed copy (the pkg-config build through the library path).
  resolved=$(LD_LIBRARY_PATH=$libdir ldd "$host" | sed -n 's/.*libqltDAQ.so.1 => \([^ ]*\).*/\1/p')
  [ "$(realpath "$resolved")" = "$(realpath "$lib")" ] || { echo "$host loads '$resolved'"; exit 1; }
  LD_LIBRARY_PATH=$libdir "$host" --help | grep -q '^usage:' || { echo "$host --help"; exit 1; }
  LD_LIBRARY_PATH=$libdir QLTDAQ_EMULATE=QLT918 "$host" - 0.2 "$work/out.csv" >"$work/run.log"
  [ "$(wc -l <"$work/out.csv")" -ge 21 ] || { echo "$host recorded too little"; cat "$work/run.log"; exit 1; }
done
echo "installed copy used through pkg-config and find_package"
