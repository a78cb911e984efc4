# SPDX-License-Identifier: MIT
# Sourced by the Ctrl-C scripts: wait_for_tool_start PID ERR returns once the
# velmora.exe of PID is past its start, ready for Ctrl-C. A fixed wait is not
# enough when the prefix is still being made or wine starts slowly under
# load, and a SIGINT before the tool's handler is in place ends the process
# on the spot. The library is loaded (and shows in the process's mappings,
# the pid staying wine's through its execs) just before the tool installs
# the handler; the pause after it covers those few steps. Fails the script
# when the tool never gets there.
wait_for_tool_start() {
    waited=0
    until grep -qi 'velmora64\.dll' "/proc/$1/maps" 2>/dev/null; do
        if ! kill -0 "$1" 2>/dev/null || [ "$waited" -ge 1200 ]; then
            echo "FAIL: velmora.exe never loaded the library; stderr: $(cat "$2")"
            kill "$1" 2>/dev/null
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    sleep 2
}
