#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the litmus tests (tests/litmus) catch a weakened handshake. In a
# scratch copy of the tree it builds the litmus tests as written, which must
# pass, then once per row of the table below with that helper's orders
# weakened to release (stores, read-modify-writes) or acquire (loads), and
# runs the tests of that helper, each within its usual bound.
#
# What x86 can show: its one reorder is a load overtaking an earlier store of
# the same thread (store buffering). A seq_cst store is compiled to a locked
# exchange, a release store to a plain move, so weakening a plain store lets
# the reorder through and the litmus test must FAIL. A read-modify-write
# (fetch_add, exchange, compare-exchange) is a locked instruction, a full
# barrier whatever order it names, and a load is a plain move in either
# order: weakening those changes nothing on this machine, and those rows
# (marked x86-holds) are run and reported but cannot fail here; the test
# guards them on machines with weaker ordering. The arrival word's two sides
# are both read-modify-writes; its last row shows the test's own reach by
# turning the reader's count into a plain store, which must fail.
#
# Usage: scripts/check-litmus-weakening.sh [scratch-dir]. Prints one line per
# test and row; exits nonzero when the tree as written fails, or when a row
# marked must-fail passes.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-$(mktemp -d "${TMPDIR:-/tmp}/velmora-litmus.XXXXXX")}
JOBS=${JOBS:-4}

ring=src/handover/receive_ring.h
gate=src/link/transfer_gate.h
arrival=src/handover/arrival_word.h

# expectation @ file @ substitution (sed, applied to that file) @ gtest filter @ what is weakened
rows=(
    "must-fail@$ring@s/kHoldAnnounceOrder = std::memory_order_seq_cst/kHoldAnnounceOrder = std::memory_order_release/@HandshakeLitmus.RingHold*@the consumer's hold store"
    "x86-holds@$ring@s/kReadMoveOrder = std::memory_order_seq_cst/kReadMoveOrder = std::memory_order_release/@HandshakeLitmus.RingHold*@the discard's and retire's moves (read-modify-writes)"
    "x86-holds@$ring@s/kHoldLookOrder = std::memory_order_seq_cst/kHoldLookOrder = std::memory_order_acquire/@HandshakeLitmus.RingHold*@the loads after hold and move"
    "must-fail@$ring@s/\\(kHoldAnnounceOrder\\|kReadMoveOrder\\) = std::memory_order_seq_cst/\\1 = std::memory_order_release/;s/kHoldLookOrder = std::memory_order_seq_cst/kHoldLookOrder = std::memory_order_acquire/@HandshakeLitmus.RingHold*@every order of the ring's hold handshake"
    "must-fail@$gate@s/kMarkOrder = std::memory_order_seq_cst/kMarkOrder = std::memory_order_release/@HandshakeLitmus.ReadGate*@the poll cycle's mark (a store)"
    "x86-holds@$gate@s/kMarkOrder = std::memory_order_seq_cst/kMarkOrder = std::memory_order_release/@HandshakeLitmus.WriteGate*:HandshakeLitmus.AbortGate*@the counted entrants' marks (read-modify-writes)"
    "must-fail@$gate@s/kGateOrder = std::memory_order_seq_cst/kGateOrder = std::memory_order_release/@HandshakeLitmus.*Gate*@the gates' shut and open stores"
    "x86-holds@$gate@s/kLookOrder = std::memory_order_seq_cst/kLookOrder = std::memory_order_acquire/@HandshakeLitmus.*Gate*@the loads after mark and shut"
    "must-fail@$gate@s/\\(kMarkOrder\\|kGateOrder\\) = std::memory_order_seq_cst/\\1 = std::memory_order_release/;s/kLookOrder = std::memory_order_seq_cst/kLookOrder = std::memory_order_acquire/@HandshakeLitmus.*Gate*@every order of the gates' handshake"
    "x86-holds@$arrival@s/kMoveOrder = std::memory_order_seq_cst/kMoveOrder = std::memory_order_release/;s/kLookOrder = std::memory_order_seq_cst/kLookOrder = std::memory_order_acquire/@HandshakeLitmus.Arrival*@every order of the arrival handshake (both sides read-modify-writes)"
    "must-fail@$arrival@s/void countIn() noexcept { readers_.fetch_add(1, kMoveOrder); }/void countIn() noexcept { readers_.store(readers_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }/@HandshakeLitmus.Arrival*@the reader's count as a plain store (the test's own reach)"
)

echo "scratch copy in $scratch"
mkdir -p "$scratch/tree"
(cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$scratch/tree"
tree=$scratch/tree
build=$scratch/build
if ! (cd "$tree" && cmake --preset linux -B "$build" >"$scratch/configure.log" 2>&1); then
    echo "configure failed; see $scratch/configure.log"
    exit 1
fi

status=0
# Builds the litmus tests from the tree as it is now and runs those the
# filter names; prints each test's line; returns 0 when every test passed.
build_and_run() {  # label filter
    if ! cmake --build "$build" -j "$JOBS" --target velmora_litmus_tests >"$scratch/build.log" 2>&1; then
        echo "$1: build failed; see $scratch/build.log"
        return 2
    fi
    local output code
    output=$("$build/bin/velmora_litmus_tests" --gtest_filter="$2" 2>&1)
    code=$?
    grep '^litmus ' <<<"$output" | sed "s/^/$1: /"
    return $code
}

helpers=("$ring" "$gate" "$arrival")
for helper in "${helpers[@]}"; do cp "$tree/$helper" "$scratch/$(basename "$helper").as-written"; done
restore() {
    local helper
    for helper in "${helpers[@]}"; do cp "$scratch/$(basename "$helper").as-written" "$tree/$helper"; done
}

if ! build_and_run "as written" 'HandshakeLitmus.*'; then
    echo "FAILED: the litmus tests fail on the helpers as written"
    status=1
fi

for row in "${rows[@]}"; do
    IFS='@' read -r expectation file substitution filter what <<<"$row"
    restore
    sed -i "$substitution" "$tree/$file"
    if cmp -s "$tree/$file" "$scratch/$(basename "$file").as-written"; then
        echo "FAILED: weakening $what changed nothing in $file (has the helper changed?)"
        status=1
        continue
    fi
    build_and_run "weakened $what" "$filter"
    code=$?
    if [[ $code -eq 2 ]]; then
        status=1
    elif [[ $expectation == must-fail && $code -eq 0 ]]; then
        echo "FAILED: with $what weakened the litmus tests still pass"
        status=1
    elif [[ $expectation == x86-holds && $code -eq 0 ]]; then
        echo "  (as expected on x86: this weakening compiles to the same locked instruction or plain load)"
    fi
done
restore
if [[ $status -eq 0 ]]; then
    echo "litmus weakening check: every must-fail row failed, the helpers as written passed"
    [[ $# -eq 0 ]] && rm -rf "$scratch"
fi
exit $status
