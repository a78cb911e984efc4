#!/bin/sh
# SPDX-License-Identifier: MIT
# Unpacks both release packages into a scratch directory, checks what they
# hold, and builds and runs the example application against each as a user
# would: on Linux with cc and pkg-config, on Windows cross-built against the
# zip's import library (and one made from its .def) and run under wine beside
# the emulator. Also runs the tool from each package.
# check_packages.sh DIST_DIR VERSION WINE_RUNNER WINE_PREFIX
set -u
dist=$1 version=$2 runner=$3 prefix=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expected_example_line='received on channel 1: 123 [4] DE AD BE EF'
# Every emulator here in a world of its own, not the default shared one.
export VELMORA_EMULATOR=

# The archive's files (and links), one per line, sorted.
listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }
expect_listing() {  # dir expected-lines
    printf '%s\n' "$2" | LC_ALL=C sort >"$scratch/expected"
    listing "$1" >"$scratch/actual"
    diff -u "$scratch/expected" "$scratch/actual" >"$scratch/diff" || fail "contents of $(basename "$1"): $(cat "$scratch/diff")"
}

# The python package's files, as the source tree has them.
(cd "$(dirname "$0")/../../python" && ls velmora_can/*.py) >"$scratch/python-sources"

# ---- Linux
linux_name=velmora-$version-linux-x86_64
if [ ! -f "$dist/$linux_name.tar.gz" ]; then
    fail "no $dist/$linux_name.tar.gz (make dist)"
else
    tar -xzf "$dist/$linux_name.tar.gz" -C "$scratch"
    linux=$scratch/$linux_name
    expect_listing "$linux" "README.md
LICENSE
bin/velmora
include/velmora.h
lib/libVelmora64.so
lib/libVelmora64.so.${version%%.*}
lib/libVelmora64.so.$version
lib/libCHUSBDLL64.so
lib/pkgconfig/velmora.pc
lib/udev/rules.d/70-velmora.rules
lib/velmora/emulator/libCHUSBDLL64.so
lib/velmora/emulator/README.md
lib/wireshark/extcap/velmora-extcap
examples/send_receive.c
python/pyproject.toml
$(cd "$linux" && ls python/velmora_can/*.py python/velmora_can-*.dist-info/*)"
    (cd "$linux/python" && ls velmora_can/*.py) >"$scratch/linux-python"
    diff -u "$scratch/python-sources" "$scratch/linux-python" >"$scratch/diff" ||
        fail "python package of the Linux archive: $(cat "$scratch/diff")"
    soname=$(readelf -d "$linux/lib/libVelmora64.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "libVelmora64.so.${version%%.*}" ] || fail "soname '$soname'"

    export PKG_CONFIG_PATH=$linux/lib/pkgconfig
    [ "$(pkg-config --modversion velmora)" = "$version" ] || fail "pkg-config version '$(pkg-config --modversion velmora)'"
    # Linked by pkg-config alone, and run on the emulator, which goes first
    # in the library search so that it stands in for the USB driver beside
    # the library.
    if cc -std=c11 -Wall -Wextra -Werror -o "$scratch/send_receive" "$linux/examples/send_receive.c" \
            $(pkg-config --cflags --libs velmora) \
            2>"$scratch/cc.err"; then
        out=$(LD_LIBRARY_PATH="$(pkg-config --variable=emulatordir velmora):$linux/lib" "$scratch/send_receive" 2>&1)
        status=$?
        [ "$status" -eq 0 ] || fail "Linux example exited with $status: $out"
        printf '%s\n' "$out" | grep -qF "$expected_example_line" || fail "Linux example printed: $out"
    else
        fail "the Linux example does not build: $(cat "$scratch/cc.err")"
    fi
    unset PKG_CONFIG_PATH

    # Wireshark's launcher, linked from an extcap folder as README says,
    # finds the package's tool through the link.
    mkdir -p "$scratch/extcap"
    ln -s "$linux/lib/wireshark/extcap/velmora-extcap" "$scratch/extcap/velmora-extcap"
    "$scratch/extcap/velmora-extcap" --help 2>&1 | grep -q '^usage: velmora \[--emulator\] extcap' ||
        fail "the extcap launcher does not run the tool: $("$scratch/extcap/velmora-extcap" --help 2>&1 | head -n 3)"

    [ "$("$linux/bin/velmora" --version)" = "velmora $version" ] || fail "velmora --version: $("$linux/bin/velmora" --version 2>&1)"
    "$linux/bin/velmora" --emulator list >"$scratch/list" 2>&1 || fail "velmora --emulator list: $(cat "$scratch/list")"
    grep -q QX100000000 "$scratch/list" || fail "velmora --emulator list shows no emulated adapter: $(cat "$scratch/list")"
    # Without --emulator the library takes the USB driver beside it, which
    # finds no adapter on this machine, never the emulator.
    if LD_LIBRARY_PATH=$linux/lib "$linux/bin/velmora" list >"$scratch/list" 2>&1; then
        fail "velmora list found an adapter: $(cat "$scratch/list")"
    fi
    grep -q 'no adapter answered' "$scratch/list" || fail "velmora list without --emulator: $(cat "$scratch/list")"
    # The python package from the package alone, on the emulator.
    PYTHONPATH=$linux/python VELMORA_LIBRARY=$linux/lib/libVelmora64.so \
        VELMORA_DRIVER_LIBRARY=$linux/lib/velmora/emulator/libCHUSBDLL64.so /usr/bin/python3 - >"$scratch/python.out" 2>&1 <<'PY'
import can
with can.Bus(interface="velmora", channel="velmora0.0", bitrate=500000) as tx, \
     can.Bus(interface="velmora", channel="velmora0.1", bitrate=500000) as rx:
    tx.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad"))
    message = rx.recv(timeout=5)
    print("python received", hex(message.arbitration_id) if message else None, bytes(message.data).hex() if message else "")
PY
    grep -qx 'python received 0x123 dead' "$scratch/python.out" ||
        fail "the python package on the emulator: $(cat "$scratch/python.out")"
fi

# ---- Windows
windows_name=velmora-$version-windows-x64
if [ ! -f "$dist/$windows_name.zip" ]; then
    fail "no $dist/$windows_name.zip (make dist)"
else
    (cd "$scratch" && cmake -E tar xf "$dist/$windows_name.zip")
    windows=$scratch/$windows_name
    expect_listing "$windows" "README.md
LICENSE
Velmora64.dll
Velmora64.def
libVelmora64.dll.a
velmora.exe
velmora-extcap.bat
include/velmora.h
emulator/CHUSBDLL64.dll
emulator/README.md
examples/send_receive.c
$(cd "$windows" && ls velmora_can/*.py velmora_can-*.dist-info/*)"
    (cd "$windows" && ls velmora_can/*.py) >"$scratch/windows-python"
    diff -u "$scratch/python-sources" "$scratch/windows-python" >"$scratch/diff" ||
        fail "python package of the Windows zip: $(cat "$scratch/diff")"
    # No Python for Windows here: the package from the zip, on this
    # machine's Python, registers itself and finds the zip's Velmora64.dll
    # by the Windows search (its paths read back as this machine's).
    PYTHONPATH=$windows /usr/bin/python3 - "$windows" >"$scratch/python.out" 2>&1 <<'PY'
import os, sys
import can.interfaces
from velmora_can import library
zip_dir = sys.argv[1]
found = library.library_candidates({"PATH": "C:\\Windows"}, on_windows=True,
                                   package_dir=os.path.join(zip_dir, "velmora_can"),
                                   exists=lambda path: os.path.exists(path.replace("\\", "/")))
print(can.interfaces.BACKENDS["velmora"], [path.replace("\\", "/") for path in found])
PY
    grep -qxF "('velmora_can', 'VelmoraBus') ['$windows/Velmora64.dll', 'Velmora64.dll']" "$scratch/python.out" ||
        fail "the python package of the Windows zip: $(cat "$scratch/python.out")"

    # An application folder as README describes it: the program, the
    # library and (for a try without hardware) the emulator's driver DLL.
    app=$scratch/app
    mkdir -p "$app"
    cp "$windows/Velmora64.dll" "$windows/emulator/CHUSBDLL64.dll" "$app/"
    x86_64-w64-mingw32-dlltool -d "$windows/Velmora64.def" -l "$scratch/libfromdef.a" ||
        fail "no import library from Velmora64.def"
    for import in "$windows/libVelmora64.dll.a" "$scratch/libfromdef.a"; do
        name=$(basename "$import" .a)
        if x86_64-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -I"$windows/include" \
                -o "$app/send_receive-$name.exe" "$windows/examples/send_receive.c" "$import" 2>"$scratch/cc.err"; then
            out=$("$runner" "$prefix" "$app/send_receive-$name.exe" 2>&1 | tr -d '\r')
            printf '%s\n' "$out" | grep -qF "$expected_example_line" ||
                fail "Windows example linked with $(basename "$import") printed: $out"
        else
            fail "the Windows example does not build with $(basename "$import"): $(cat "$scratch/cc.err")"
        fi
    done

    version_line=$("$runner" "$prefix" "$windows/velmora.exe" --version 2>&1 | tr -d '\r')
    [ "$version_line" = "velmora $version" ] || fail "velmora.exe --version: $version_line"
    "$runner" "$prefix" "$windows/velmora.exe" --emulator demo 2>&1 | tr -d '\r' >"$scratch/demo"
    grep -Eq '^  frames lost +0 ' "$scratch/demo" || fail "velmora.exe --emulator demo: $(tail -n 8 "$scratch/demo")"
fi

[ "$failures" -eq 0 ] && echo "PASS: both packages"
exit "$failures"
