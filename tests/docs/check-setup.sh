#!/usr/bin/env bash
# The set-up commands install what the README says: the demo's `deps.sh library` installs the
# packages of the README's "The library alone" line (and the C compiler it names), nothing of the
# test toolchain, and the demo builds neither tests nor benchmarks.
# Usage: check-setup.sh SOURCE_DIR
set -uo pipefail
src=$1
fail() { echo "FAIL: $*"; exit 1; }
readme=$(grep -m1 -E '^    sudo apt-get install ' "$src/README.md" | sed 's/^    sudo apt-get install //') ||
  fail "README.md shows no apt-get line"
# The packages deps.sh installs, as its dpkg query sees them, with dpkg and apt-get stubbed.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
printf '#!/bin/sh\nexit 1\n' >"$stubs/dpkg-query"
printf '#!/bin/sh\n[ "$1" = update ] && exit 0\nshift 3; echo "$@" >"%s/installed"\n' "$stubs" >"$stubs/apt-get"
chmod +x "$stubs/dpkg-query" "$stubs/apt-get"
PATH=$stubs:$PATH bash "$src/scripts/deps.sh" library >/dev/null || fail "deps.sh library fails"
library=$(sed 's/--no-install-recommends //' "$stubs/installed")
sorted() { tr ' ' '\n' | grep -v '^$' | sort; }
diff <(sorted <<<"$library" | grep -vx gcc) <(sorted <<<"$readme") >/dev/null ||
  fail "deps.sh library installs '$library', the README names '$readme'"
PATH=$stubs:$PATH bash "$src/scripts/deps.sh" >/dev/null || fail "deps.sh fails"
for p in libgtest-dev clang-14 umockdev; do
  grep -qw "$p" <<<"$library" && fail "deps.sh library installs the test toolchain ($p)"
  grep -qw "$p" "$stubs/installed" || fail "deps.sh does not install $p"
done
grep -q 'scripts/deps.sh library' "$src/scripts/demo.sh" || fail "the demo installs more than the library's packages"
grep -q -- '-DQLTDAQ_BUILD_TESTS=OFF' "$src/scripts/demo.sh" && grep -q -- '-DQLTDAQ_BUILD_BENCH=OFF' "$src/scripts/demo.sh" ||
  fail "the demo builds tests or benchmarks"
echo "set-up: the demo installs the library's packages, the tests the toolchain too"
