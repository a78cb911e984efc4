#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy with the tree's .clang-tidy over the product code: every source
# of src/, emulator/, driver/ and tools/ in the build tree's
# compile_commands.json, and their headers through its HeaderFilterRegex.
# Any finding fails (WarningsAsErrors). With --self-test the same check runs
# over a scratch tree with one finding of each group of checks, and passes
# only when that fails naming every one of them.
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
mode=${3:-}
jobs=${VELMORA_TIDY_JOBS:-2}
product='(src|emulator|driver|tools)'

tidy() {  # source-dir build-dir
    local count
    if [[ ! -f "$2/compile_commands.json" ]]; then
        echo "no $2/compile_commands.json: configure the tree from its preset (CMAKE_EXPORT_COMPILE_COMMANDS)"
        return 2
    fi
    count=$(/usr/bin/python3 - "$1" "$2/compile_commands.json" "$product" <<'PY'
import json, re, sys
root, database, rooms = sys.argv[1:]
pattern = re.compile(re.escape(root) + "/" + rooms + "/")
print(len({entry["file"] for entry in json.load(open(database)) if pattern.match(entry["file"])}))
PY
    ) || return 2
    if [[ "$count" -eq 0 ]]; then
        echo "no product sources in $2/compile_commands.json"
        return 2
    fi
    echo "clang-tidy over $count sources"
    # The database is the GCC tree's: clang does not know some of its
    # warning options, which is no finding.
    "${RUN_CLANG_TIDY:-run-clang-tidy}" -quiet -j "$jobs" -p "$2" -extra-arg=-Wno-unknown-warning-option "^$1/$product/"
}

if [[ "$mode" != --self-test ]]; then
    tidy "$source_dir" "$build_dir"
    exit
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src"
cp "$source_dir/.clang-tidy" "$scratch/"
cat >"$scratch/src/findings.cpp" <<'CPP'
#include <cstring>
#include <string>
#include <vector>

int Wrong_Case = 0;
double half(int value) { return value / 2; }
size_t total(const std::vector<std::string>& names) {
    size_t sum = 0;
    for (const std::string name : names) sum += name.size();
    return sum;
}
const char* describe(int error) { return std::strerror(error); }
CPP
cat >"$scratch/compile_commands.json" <<JSON
[{"directory": "$scratch", "file": "$scratch/src/findings.cpp",
  "command": "c++ -std=c++20 -c $scratch/src/findings.cpp"}]
JSON
output=$(tidy "$scratch" "$scratch" 2>&1)
status=$?
failed=0
if [[ $status -eq 0 ]]; then
    echo "the check passed a tree with findings"
    failed=1
fi
for check in readability-identifier-naming bugprone-integer-division performance-for-range-copy \
    concurrency-mt-unsafe; do
    if ! grep -q "\[$check" <<<"$output"; then
        echo "not found: $check"
        failed=1
    fi
done
[[ ${TIDY_SHOW:-} ]] && printf "%s\n" "$output"
[[ $failed -eq 0 ]] || printf '%s\n' "$output"
exit $failed
