#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian package of `make dist`, checked as dpkg and a user would see it:
# its files (dpkg-deb -c), its control fields, depends that cover every
# library its programs and libraries need, maintainer scripts that reload
# udev's rules and never fail an install without udev; then unpacked
# (dpkg-deb -x) into a scratch directory, the example built against it by
# pkg-config and run on the emulator it ships, and its tool run.
# check_deb.sh DIST_DIR VERSION EXAMPLE
set -u
dist=$1 version=$2 example=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export VELMORA_EMULATOR=
arch=$(dpkg --print-architecture)
deb=$dist/velmora_${version}_$arch.deb
if [ ! -f "$deb" ]; then
    echo "FAIL: no $deb (make dist)"
    exit 1
fi

# ---- what dpkg would install: every file and link, with its mode
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $6 }' | LC_ALL=C sort >"$scratch/actual"
LC_ALL=C sort >"$scratch/expected" <<EOF
-rw-r--r-- usr/include/velmora.h
-rw-r--r-- usr/lib/velmora/emulator/libCHUSBDLL64.so
-rw-r--r-- usr/lib/velmora/emulator/README.md
-rw-r--r-- usr/lib/libCHUSBDLL64.so
-rw-r--r-- usr/lib/libVelmora64.so.$version
-rw-r--r-- usr/lib/pkgconfig/velmora.pc
-rw-r--r-- usr/lib/udev/rules.d/70-velmora.rules
-rwxr-xr-x usr/bin/velmora
lrwxrwxrwx usr/lib/libVelmora64.so
lrwxrwxrwx usr/lib/libVelmora64.so.${version%%.*}
EOF
diff -u "$scratch/expected" "$scratch/actual" >"$scratch/diff" || fail "package contents: $(cat "$scratch/diff")"

# ---- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for needed in libc6 libusb-1.0-0 libstdc++6; do
    printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$needed\( \|$\)" || fail "Depends lacks $needed: $depends"
done

# ---- unpacked as dpkg would, scripts apart
root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
dpkg-deb -e "$deb" "$scratch/control" || fail "dpkg-deb -e"

# The Debian package that holds a library file, known to dpkg by its path
# with or without /usr and before or after its last link.
owner_of() {
    [ -n "$1" ] || return
    for path in "$1" "$(readlink -f "$1")"; do
        for variant in "$path" "/usr${path#/usr}" "${path#/usr}"; do
            dpkg -S "$variant" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return
        done
    done
}
# Every library an ELF file of the package needs is in the package or comes
# from a package it depends on.
for elf in "$root"/usr/bin/velmora "$root"/usr/lib/libCHUSBDLL64.so "$root/usr/lib/libVelmora64.so.$version" \
        "$root"/usr/lib/velmora/emulator/libCHUSBDLL64.so; do
    for library in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$root/usr/lib/$library" ] && continue
        owner=$(owner_of "$(ldconfig -p | awk -v name="$library" '$1 == name && /x86-64/ { print $NF; exit }')")
        [ -n "$owner" ] && printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$owner\( \|$\)" ||
            fail "$(basename "$elf") needs $library (${owner:-no package}), which Depends does not bring: $depends"
    done
done
nm -D --defined-only "$root/usr/lib/libCHUSBDLL64.so" | awk '{print $3}' >"$scratch/exports"
[ "$(wc -l <"$scratch/exports")" -eq 10 ] && ! grep -qv '^CH375' "$scratch/exports" ||
    fail "the USB driver library exports: $(cat "$scratch/exports")"
grep -q 'TAG+="uaccess"' "$root/usr/lib/udev/rules.d/70-velmora.rules" || fail "the rule gives no uaccess"

# ---- the maintainer scripts, with stand-ins for udevadm and ldconfig that
# log their calls: udev present, udev failing (no daemon, as in a
# container) and udev absent.
bin=$scratch/bin
mkdir -p "$bin"
stand_in() {  # name exit-status-variable
    printf '#!/bin/sh\necho "%s${*:+ $*}" >>"%s/calls"\nexit ${%s:-0}\n' "$1" "$scratch" "$2" >"$bin/$1"
    chmod +x "$bin/$1"
}
stand_in ldconfig LDCONFIG_STATUS
stand_in udevadm UDEVADM_STATUS
run_script() {  # expected-calls script argument [environment...]
    expected=$1 script=$2 argument=$3
    shift 3
    rm -f "$scratch/calls"
    if ! env PATH="$bin" "$@" /bin/sh "$scratch/control/$script" "$argument" >"$scratch/script.out" 2>&1; then
        fail "$script $argument $* failed: $(cat "$scratch/script.out")"
    fi
    actual=$(cat "$scratch/calls" 2>/dev/null)
    [ "$actual" = "$expected" ] || fail "$script $argument $* called: '$actual', not '$expected'"
}
run_script "ldconfig
udevadm control --reload-rules
udevadm trigger" postinst configure
run_script "ldconfig
udevadm control --reload-rules" postinst configure UDEVADM_STATUS=1
grep -q 'replug' "$scratch/script.out" || fail "a failing udev reload is not told: $(cat "$scratch/script.out")"
run_script "" postinst abort-upgrade
run_script "ldconfig
udevadm control --reload-rules" postrm remove
run_script "ldconfig
udevadm control --reload-rules" postrm remove UDEVADM_STATUS=1
run_script "" postrm upgrade
rm "$bin/udevadm"
run_script "ldconfig" postinst configure
run_script "ldconfig" postrm purge

# ---- used from where it was unpacked
lib=$root/usr/lib
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion velmora)" = "$version" ] || fail "pkg-config version '$(pkg-config --modversion velmora)'"
[ "$(pkg-config --variable=emulatordir velmora)" -ef "$lib/velmora/emulator" ] ||
    fail "pkg-config emulatordir: $(pkg-config --variable=emulatordir velmora)"
if cc -std=c11 -Wall -Wextra -Werror -o "$scratch/send_receive" "$example" $(pkg-config --cflags --libs velmora) \
        -Wl,-rpath-link,"$(pkg-config --variable=emulatordir velmora)" 2>"$scratch/cc.err"; then
    out=$(LD_LIBRARY_PATH="$lib/velmora/emulator:$lib" "$scratch/send_receive" 2>&1)
    printf '%s\n' "$out" | grep -qF 'received on channel 1: 123 [4] DE AD BE EF' || fail "the example printed: $out"
else
    fail "the example does not build against the package: $(cat "$scratch/cc.err")"
fi
unset PKG_CONFIG_PATH
[ "$("$root/usr/bin/velmora" --version)" = "velmora $version" ] || fail "velmora --version"
"$root/usr/bin/velmora" --emulator list >"$scratch/list" 2>&1 || fail "velmora --emulator list: $(cat "$scratch/list")"
grep -q QX100000000 "$scratch/list" || fail "velmora --emulator list: $(cat "$scratch/list")"
# Without --emulator the library takes the package's USB driver library.
LD_LIBRARY_PATH=$lib "$root/usr/bin/velmora" list >"$scratch/real" 2>&1
grep -q 'no adapter answered' "$scratch/real" || fail "velmora list on the USB driver: $(cat "$scratch/real")"
[ "$failures" -eq 0 ] && echo "PASS: Debian package"
exit "$failures"
