#!/usr/bin/env bash
# The example host's command line: --help, the output file checked before the unit search,
# an emulated-model list that names no known model or only a unit in its firmware-update mode,
# the header's status texts, settings the start refuses, and no progress line off a terminal; a
# recording with the example settings archive zipped as the README says, and a replay.
# Usage: check-record.sh RECORD_BINARY WORK_DIR SOURCE_DIR CMAKE
set -uo pipefail
record=$1 src=$3 cmake=$4
# A folder of this run's own under WORK_DIR: copies of the check may run at once.
mkdir -p "$2" && work=$(mktemp -d "$2/run.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$record" --help 2>"$work/err") || fail "--help exits $?"
grep -q '^usage:' <<<"$out" || fail "--help prints no usage on stdout"
grep -q 'QLTDAQ_EMULATE=FILE:<path>' <<<"$out" || fail "--help does not name the playback source"
[ -s "$work/err" ] && fail "--help writes to stderr"

"$record" - 1 >/dev/null 2>"$work/err"
[ $? -eq 2 ] || fail "wrong arguments do not exit 2"
grep -q '^usage:' "$work/err" || fail "wrong arguments print no usage on stderr"

QLTDAQ_EMULATE=QLT918 "$record" - 0.1 "$work/no/such/dir/out.csv" >"$work/out" 2>"$work/err"
[ $? -eq 2 ] || fail "an unwritable output file does not exit 2"
grep -q "Found" "$work/out" && fail "the units were searched before the output file was checked"
grep -q "no/such/dir/out.csv" "$work/err" || fail "the unwritable path is not named"

QLTDAQ_EMULATE=QLT918X,NOSUCHMODEL "$record" - 0.1 "$work/out.csv" >/dev/null 2>"$work/err"
[ $? -eq 3 ] || fail "no unit found does not exit 3"
grep -q '"QLT918X" in QLTDAQ_EMULATE is no model' "$work/err" && grep -q 'QLT918, QLT926' "$work/err" ||
  fail "the unknown name is not named or the known models are not listed: $(cat "$work/err")"
[ -e "$work/out.csv" ] && fail "an output file is left behind by a run that never recorded"
# A unit in its firmware-update mode is emulated but left out of the search: the example says so
# rather than calling a listed name unknown.
QLTDAQ_EMULATE="QX-VX-SKEV DFU" "$record" - 0.1 "$work/out.csv" >/dev/null 2>"$work/err"
[ $? -eq 3 ] || fail "a unit in its firmware-update mode alone does not exit 3"
grep -q 'no model the library emulates' "$work/err" && fail "a DFU unit is called no emulated model"
grep -q 'firmware-update mode (DFU) is left out' "$work/err" || fail "a DFU unit left out is not explained: $(cat "$work/err")"

# The example's status texts are the header's short list, code for code.
header_texts=$(sed -n '/Status codes in short/,/^ \*$/p' "$src/include/qltDAQ.h" |
               sed -n 's/^ \* *\(-\{0,1\}[0-9][0-9]*\)  \(.*\)$/\1 \2/p')
example_texts=$(sed -n 's/^ *case \(-\{0,1\}[0-9][0-9]*\): return "\(.*\)";$/\1 \2/p' "$src/examples/record.c")
[ "$(wc -l <<<"$header_texts")" -ge 16 ] || fail "the header's short status list is not found"
[ "$header_texts" = "$example_texts" ] ||
  fail "the example's status texts differ from the header's: $(diff <(echo "$header_texts") <(echo "$example_texts"))"
# Settings read but refused by the start: the example reports the start's 16 after saying the
# settings were read, not loaded.
printf 'SPEED 0\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 1\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n' \
  >"$work/acq_setting.txt"
(cd "$work" && "$cmake" -E tar cf "$work/speed0.zip" --format=zip acq_setting.txt) || fail "the speed-0 settings do not zip"
QLTDAQ_EMULATE=QLT918 "$record" - "$work/speed0.zip" 0.1 "$work/out.csv" >"$work/out" 2>"$work/err"
[ $? -eq 1 ] || fail "settings the start refuses do not exit 1"
grep -q 'Settings loaded' "$work/out" && fail "settings the start refuses are said to be loaded"
grep -q 'Starting the acquisition failed with status 16: settings, record file or playback recording unusable' \
  "$work/err" || fail "the start's 16 is not reported: $(cat "$work/err")"
grep -q 'cannot record with the settings of' "$work/err" || fail "the settings are not named as the cause"

# Long enough for the progress line a terminal would show (the unit streams in real time).
QLTDAQ_EMULATE=QLT918 "$record" - 3 "$work/out.csv" >/dev/null 2>"$work/err" || fail "a recording fails"
grep -q 'Recorded .* of' "$work/err" && fail "a progress line off a terminal"
# The example settings: inputs 1 and 3 and the output's read-back at 1000 scans a second, the
# output held at 2.5 V. Channel 1 is a 1 Hz sine, channel 2 a 3 Hz sine, both of 1 V.
(cd "$src/examples/settings" && "$cmake" -E tar cf "$work/settings.zip" --format=zip acq_setting.txt) ||
  fail "the example settings do not zip"
QLTDAQ_EMULATE=QLT918 "$record" - "$work/settings.zip" 1 "$work/settings.csv" >"$work/out" 2>"$work/err" ||
  fail "a recording with the example settings fails: $(cat "$work/err")"
grep -q 'Recording 1000 scans of 3 channels at 1000 Hz' "$work/out" || fail "the example settings are not what was recorded"
awk -F, 'NR > 1 && ($4 < 2.499 || $4 > 2.501) { bad = 1 }
         NR == 252 && ($2 < 0.99 || $3 > -0.99) { bad = 1 }  # t = 0.25 s: sin(pi / 2), sin(3 pi / 2)
         END { exit bad || NR != 1001 }' "$work/settings.csv" || fail "the example settings' channels read wrong"

# A replay through QLTDAQ_EMULATE=FILE:<path>, as --help says: 40 scans a second of two channels.
printf 'SPEED 40\nNUM_CHANNELS 2\nEND_HEADER\n0 -1.5\n0.25 0.5\n' >"$work/play.txt"
QLTDAQ_EMULATE="FILE:$work/play.txt" "$record" - 0.5 "$work/play.csv" >"$work/out" 2>"$work/err" ||
  fail "a replay fails: $(cat "$work/err")"
grep -q 'Recorded 20 scans' "$work/out" || fail "a replay does not record its scans"
echo "record: command line as documented"
