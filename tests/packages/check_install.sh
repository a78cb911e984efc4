#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix as cmake --install does and
# checks what lands where: the library and the USB driver library in lib/,
# the emulator in lib/velmora/emulator (no search looks there), the tool, header,
# pkg-config file and udev rule; then runs the installed tool on the
# emulator and checks that without --emulator it finds the real driver.
# check_install.sh BUILD_DIR VERSION
set -u
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cmake --install "$build" --prefix "$scratch/usr" >"$scratch/install.log" 2>&1 || fail "install: $(cat "$scratch/install.log")"
(cd "$scratch/usr" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/actual"
printf '%s\n' bin/velmora include/velmora.h lib/velmora/emulator/libCHUSBDLL64.so lib/velmora/emulator/README.md lib/libCHUSBDLL64.so \
    lib/libVelmora64.so "lib/libVelmora64.so.${version%%.*}" "lib/libVelmora64.so.$version" lib/pkgconfig/velmora.pc \
    lib/udev/rules.d/70-velmora.rules | LC_ALL=C sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/actual" >"$scratch/diff" || fail "installed files: $(cat "$scratch/diff")"
nm -D --defined-only "$scratch/usr/lib/libCHUSBDLL64.so" | awk '{print $3}' | LC_ALL=C sort >"$scratch/exports"
[ "$(wc -l <"$scratch/exports")" -eq 10 ] && ! grep -qv '^CH375' "$scratch/exports" ||
    fail "the driver library exports: $(cat "$scratch/exports")"
readelf -d "$scratch/usr/lib/libCHUSBDLL64.so" | grep -q 'NEEDED.*libusb-1.0.so.0' || fail "the driver does not need libusb"
grep -q 'TAG+="uaccess"' "$scratch/usr/lib/udev/rules.d/70-velmora.rules" || fail "the rule gives no uaccess"
grep -q 'GROUP="plugdev"' "$scratch/usr/lib/udev/rules.d/70-velmora.rules" || fail "the rule gives no plugdev"
PKG_CONFIG_PATH=$scratch/usr/lib/pkgconfig pkg-config --modversion velmora | grep -qx "$version" || fail "pkg-config version"
VELMORA_EMULATOR= "$scratch/usr/bin/velmora" --emulator list >"$scratch/list" 2>&1 || fail "installed velmora --emulator list: $(cat "$scratch/list")"
grep -q QX100000000 "$scratch/list" || fail "installed velmora --emulator list: $(cat "$scratch/list")"
# Without --emulator the library takes the real driver beside it, which
# finds no adapter on this machine.
if LD_LIBRARY_PATH=$scratch/usr/lib "$scratch/usr/bin/velmora" list >"$scratch/real" 2>&1; then
    fail "installed velmora list found an adapter: $(cat "$scratch/real")"
fi
grep -q 'no adapter answered' "$scratch/real" || fail "installed velmora list: $(cat "$scratch/real")"
[ "$failures" -eq 0 ] && echo "PASS: installed tree"
exit "$failures"
