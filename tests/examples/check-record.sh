#!/usr/bin/env bash
# The example host's command line: --help, the output file checked before the unit search,
# an emulated-model list that names no known model, and no progress line off a terminal.
# Usage: check-record.sh RECORD_BINARY WORK_DIR
set -uo pipefail
record=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

out=$("$record" --help 2>"$work/err") || fail "--help exits $?"
grep -q '^usage:' <<<"$out" || fail "--help prints no usage on stdout"
[ -s "$work/err" ] && fail "--help writes to stderr"

"$record" - 1 >/dev/null 2>"$work/err"
[ $? -eq 2 ] || fail "wrong arguments do not exit 2"
grep -q '^usage:' "$work/err" || fail "wrong arguments print no usage on stderr"

QLTDAQ_EMULATE=QLT918 "$record" - 0.1 "$work/no/such/dir/out.csv" >"$work/out" 2>"$work/err"
[ $? -eq 2 ] || fail "an unwritable output file does not exit 2"
grep -q "Found" "$work/out" && fail "the units were searched before the output file was checked"
grep -q "no/such/dir/out.csv" "$work/err" || fail "the unwritable path is not named"

QLTDAQ_EMULATE=NOSUCHMODEL "$record" - 0.1 "$work/out.csv" >/dev/null 2>"$work/err"
[ $? -eq 3 ] || fail "no unit found does not exit 3"
grep -q 'NOSUCHMODEL' "$work/err" && grep -q 'QLT918, QLT926' "$work/err" || fail "the known models are not listed"
[ -e "$work/out.csv" ] && fail "an output file is left behind by a run that never recorded"

# Long enough for the progress line a terminal would show (the unit streams in real time).
QLTDAQ_EMULATE=QLT918 "$record" - 3 "$work/out.csv" >/dev/null 2>"$work/err" || fail "a recording fails"
grep -q 'Recorded .* of' "$work/err" && fail "a progress line off a terminal"
echo "record: command line as documented"
