#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test suite of the project and ends with one line
# "N passed, N failed". Each suite is a CTest run over one build tree, each
# tree configured from its preset in CMakePresets.json:
#   linux    the normal build (unit, integration, emulator, tool, python,
#            reliability, style), with clang-tidy niced beside it
#   fuzz     the three fuzz targets side by side, a bounded time each, apart
#            from the real-time tests so that their load does not meet them
#   windows  the cross-built DLLs, velmora.exe and the integration and
#            reliability suites under wine
#   packages both release packages of `make dist`, unpacked, with the
#            example application built and run against each
#   asan     the unit, integration, emulator and tool tests under
#            AddressSanitizer + UBSan
#   tsan     the unit, integration and threaded tests under ThreadSanitizer
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
results=$BUILD_DIR/test-results
rm -rf "$results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
status=0

run_suite() {  # name build-dir [ctest args...]
    local name=$1 dir=$2
    shift 2
    echo "== $name tests"
    if ! ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$JOBS" \
            --output-junit "$results/$name.xml" "$@"; then
        status=1
    fi
}

preset_build() {  # preset dir [targets...]
    local preset=$1 dir=$2
    shift 2
    cmake --preset "$preset" -B "$dir" >/dev/null && cmake --build "$dir" -j "$JOBS" ${1:+--target "$@"} >/dev/null
}

# What a sanitizer suite needs built: the test directories that carry its
# labels, and what their tests load at run time (library, emulator, driver,
# tool). The rest of the tree is never run there.
suite_targets() {  # label-regex
    echo src/all emulator/all driver/all tools/all
    local file
    for file in tests/*/CMakeLists.txt; do
        [[ $file == tests/windows/* ]] && continue
        grep -qE "LABELS.*\b($1)\b" "$file" && echo "$(dirname "$file")/all"
    done
}

# clang-tidy over the product code (the style test source_tidy) needs no
# real time: it runs niced beside the linux suite, on the CPU that suite's
# waiting tests leave idle, and counts as a suite of its own.
tidy_log=$results/tidy.log
RUN_CLANG_TIDY=run-clang-tidy VELMORA_TIDY_JOBS=$JOBS \
    nice -n 15 tests/style/check_tidy.sh . "$BUILD_DIR/linux" >"$tidy_log" 2>&1 &
tidy_pid=$!
trap 'kill "$tidy_pid" 2>/dev/null' EXIT
run_suite linux "$BUILD_DIR/linux" -LE packages -E '^source_tidy$'
echo "== tidy (beside the linux tests)"
if wait "$tidy_pid"; then
    echo "$(grep -m 1 '^clang-tidy over' "$tidy_log"): no finding"
    echo '<testsuite><testcase name="source_tidy" status="run"/></testsuite>' >"$results/tidy.xml"
else
    cat "$tidy_log"
    echo '<testsuite><testcase name="source_tidy" status="fail"><failure/></testcase></testsuite>' >"$results/tidy.xml"
    status=1
fi
if preset_build fuzz "$BUILD_DIR/fuzz"; then
    run_suite fuzz "$BUILD_DIR/fuzz" -L fuzz
else
    echo "fuzz build failed"; status=1
fi
# Under a loaded machine wine now and then fails to start a program at all,
# with no output (seen about once in 1500 starts on two CPUs): a test that
# fails runs once more, and ctest's log names it.
run_suite windows "$BUILD_DIR/windows" --repeat until-pass:2
run_suite packages "$BUILD_DIR/linux" -L packages

echo "== building sanitizer trees"
asan_labels='unit|integration|emulator|tool'
tsan_labels='unit|integration|threads'
# shellcheck disable=SC2046  # one target per word
if preset_build asan "$BUILD_DIR/asan" $(suite_targets "$asan_labels"); then
    ASAN_OPTIONS=detect_leaks=1 run_suite asan "$BUILD_DIR/asan" -L "$asan_labels"
else
    echo "AddressSanitizer build failed"; status=1
fi
# shellcheck disable=SC2046
if preset_build tsan "$BUILD_DIR/tsan" $(suite_targets "$tsan_labels"); then
    TSAN_OPTIONS=halt_on_error=1 run_suite tsan "$BUILD_DIR/tsan" -L "$tsan_labels"
else
    echo "ThreadSanitizer build failed"; status=1
fi

counts=$(/usr/bin/python3 - "$results" <<'PY'
import glob, sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
for path in glob.glob(sys.argv[1] + "/*.xml"):
    for case in ET.parse(path).getroot().iter("testcase"):
        state = case.get("status", "run")
        if case.find("failure") is not None or case.find("error") is not None or state == "fail":
            failed += 1
        elif case.find("skipped") is not None or state in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(passed, failed, skipped)
PY
)
read -r passed failed skipped <<<"$counts"
[[ "${failed:-1}" -eq 0 ]] || status=1
if [[ "${skipped:-0}" -gt 0 ]]; then
    echo "${passed:-0} passed, ${failed:-0} failed, ${skipped} skipped"
else
    echo "${passed:-0} passed, ${failed:-0} failed"
fi
exit $status
