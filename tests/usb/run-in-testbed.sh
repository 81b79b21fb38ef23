#!/usr/bin/env bash
# Runs a libusb test binary in umockdev's mock environment (fake sysfs and /dev/bus/usb).
# umockdev's preload library loads before the sanitizer runtimes: ASan is told not to insist
# on coming first, and TSan gets the suppressions for glib's and umockdev's own teardown.
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }suppressions=$here/tsan-umockdev.supp"
exec umockdev-wrapper "$@"
