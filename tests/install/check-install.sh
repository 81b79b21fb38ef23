#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds examples/record.c against the
# installed copy with the README's own host-building lines: pkg-config through PKG_CONFIG_PATH
# and an rpath, and CMake's find_package(qltDAQ) through CMAKE_PREFIX_PATH, the README's
# /opt/qltdaq standing for the prefix. Both hosts run without LD_LIBRARY_PATH.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR WORK_DIR   (CC, QLTDAQ_SANITIZE_FLAGS from the env)
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2")
cc=${CC:-cc}
flags=${QLTDAQ_SANITIZE_FLAGS:-}
fail() { echo "FAIL: $*"; exit 1; }
# A folder of this run's own under WORK_DIR: copies of the check may run at once.
mkdir -p "$3"
work=$(mktemp -d "$3/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

lib=$(find "$prefix" -name 'libqltDAQ.so.1' | head -1)
[ -n "$lib" ] || fail "libqltDAQ.so.1 not installed"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqltDAQ.so.1 ] || fail "SONAME is '$soname'"
libdir=$(dirname "$lib")
[ "$libdir" = "$prefix/lib" ] || fail "the library lies in $libdir, not in <prefix>/lib as the README says"
[ -e "$libdir/libqltDAQ.so" ] || fail "no development link libqltDAQ.so"
rule=$(find "$prefix/lib/udev/rules.d" -name '*qltdaq.rules' | head -1)
[ -n "$rule" ] && grep -q 'TAG+="uaccess"' "$rule" || fail "udev rule missing or without uaccess"
[ -f "$prefix/include/qltDAQ.h" ] || fail "header not installed"

# The README's code lines (indented by four blanks), the example prefix replaced by this one.
readme_line() {
  local line
  line=$(grep -E -m1 "^    $1" "$src/README.md") || fail "README.md has no line starting '$1'"
  line=${line#    }
  echo "${line//\/opt\/qltdaq/$prefix}"
}
unset PKG_CONFIG_PATH LD_LIBRARY_PATH QLTDAQ_EMULATE

# pkg-config: PKG_CONFIG_PATH as the README sets it, then its compile line, in a copy of the
# source folder's examples. The sanitizer builds link the host with the library's runtime.
pc_export=$(readme_line 'export PKG_CONFIG_PATH=')
pc_build=$(readme_line 'cc -o record examples/record.c .*-Wl,-rpath')
mkdir -p "$work/pc/examples"
cp "$src/examples/record.c" "$work/pc/examples/"
(
  cd "$work/pc"
  eval "$pc_export"
  # The prefix alone is not where the file lies: pkg-config must not find the package there.
  PKG_CONFIG_PATH=$prefix pkg-config --exists qltdaq && fail "pkg-config finds qltdaq through the bare prefix"
  eval "${pc_build/#cc /$cc $flags }"
) >"$work/pc.log" 2>&1 || fail "the README's pkg-config lines do not build the host: $(cat "$work/pc.log")"

# CMake: the README's find_package and target_link_libraries lines are the test host's, and its
# configure line finds the installed package.
for line in "find_package(qltDAQ 1 REQUIRED)" "target_link_libraries(record PRIVATE qltDAQ::qltDAQ)"; do
  grep -qxF "    $line" "$src/README.md" || fail "README.md no longer shows '$line'"
  grep -qxF "$line" "$src/tests/install/CMakeLists.txt" || fail "the test host does not use '$line'"
done
cmake_configure=$(readme_line 'cmake -S \. -B build -DCMAKE_PREFIX_PATH=')
mkdir -p "$work/cmake-host"
cp "$src/tests/install/CMakeLists.txt" "$work/cmake-host/"
(
  cd "$work/cmake-host"
  eval "$cmake_configure -DCMAKE_C_COMPILER=\"$cc\" -DRECORD_SOURCE=\"$src/examples/record.c\" \
        -DCMAKE_C_FLAGS=\"$flags\" -DCMAKE_EXE_LINKER_FLAGS=\"$flags\""
  cmake --build build
) >"$work/cmake-host.log" 2>&1 || fail "the README's CMake lines do not build the host: $(cat "$work/cmake-host.log")"

for host in "$work/pc/record" "$work/cmake-host/build/record"; do
  # Both load the installed copy, found through their rpath.
  resolved=$(ldd "$host" | sed -n 's/.*libqltDAQ.so.1 => \([^ ]*\).*/\1/p')
  [ "$(realpath "$resolved")" = "$(realpath "$lib")" ] || fail "$host loads '$resolved'"
  "$host" --help | grep -q '^usage:' || fail "$host --help"
  QLTDAQ_EMULATE=QLT918 "$host" - 0.2 "$work/out.csv" >"$work/run.log" || fail "$host: $(cat "$work/run.log")"
  [ "$(wc -l <"$work/out.csv")" -ge 21 ] || { cat "$work/run.log"; fail "$host recorded too little"; }
done
echo "installed copy used through the README's pkg-config and CMake lines"
