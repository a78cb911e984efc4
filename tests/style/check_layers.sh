#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's rooms (src/*) as layers: a file may include files of its own
# room and of rooms in lower layers, never of a higher one, nor of another
# room in its own layer. Reads every #include "..." of src/ and names each
# one that goes upward or sideways, or comes from or goes to a room the
# table does not know.
set -uo pipefail
cd "$1"

# From the platform seam up to the exports; rooms on one line are one layer.
# include/ holds the public headers (velmora.h, the driver's ABI), which
# every layer may use.
layers=(
    "include"
    "platform"
    "handover"
    "link"
    "registry"
    "receive control"
    "transmit"
    "lifecycle"
    "api"
)

declare -A layer_of
for index in "${!layers[@]}"; do
    for room in ${layers[$index]}; do layer_of[$room]=$index; done
done

# The room an include names: its first path part, or include/ for a bare
# name found there.
room_of_include() {  # name
    case "$1" in
    */*) echo "${1%%/*}" ;;
    *) [[ -f include/$1 ]] && echo include || echo "?" ;;
    esac
}

status=0
while IFS= read -r -d '' file; do
    from=${file#src/}
    from=${from%%/*}
    if [[ -z ${layer_of[$from]+set} ]]; then
        echo "$file: room src/$from is not in the layer table of $0"
        status=1
        continue
    fi
    while IFS=: read -r line name; do
        to=$(room_of_include "$name")
        [[ $to == "$from" ]] && continue
        if [[ -z ${layer_of[$to]+set} ]]; then
            echo "$file:$line: includes \"$name\", of no room in the layer table"
            status=1
        elif ((layer_of[$to] > layer_of[$from])); then
            echo "$file:$line: includes \"$name\": $to is a layer above $from"
            status=1
        elif ((layer_of[$to] == layer_of[$from])); then
            echo "$file:$line: includes \"$name\": $to and $from are one layer and include neither other"
            status=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
exit $status
