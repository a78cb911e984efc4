# SPDX-License-Identifier: MIT
# The guest's side of `make bench` for the kernel's USB stack: the two gadget
# adapters, each with both channels on a bus of its own, and the figures of
# velmora_vm_bench (printed as "figure" lines for bench/run_bench.py).
# VELMORA_VM_BENCH_SECONDS: the length of each window (default 10).
. /opt/velmora-tests/adapter_gadgets.sh
seconds=${VELMORA_VM_BENCH_SECONDS:-10}
gadgets_start "1a86:5537 4348:5537" "adapters=2" || exit 1
status=0
/opt/velmora-tests/velmora_vm_bench idle "$seconds" || status=1
/opt/velmora-tests/velmora_vm_bench rate "$((seconds / 3 + 1))" || status=1
exit $status
