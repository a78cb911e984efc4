#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one fuzz target for VELMORA_FUZZ_SECONDS seconds (or the given
# default) on a working corpus kept in the build tree, which starts from the
# committed seeds if any; an input that breaks the target is kept in
# artifacts/ beside it.
# usage: run-fuzzer.sh fuzzer default-seconds work-dir [seed-dir]
set -euo pipefail
fuzzer=$1 seconds=${VELMORA_FUZZ_SECONDS:-$2} work=$3
shift 3
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$@"
