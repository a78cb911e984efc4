#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ file of the tree in the one clang-format style, and every
# source file opening with its licence line, a C or C++ file with a comment
# saying what it owns right below it.
set -uo pipefail
cd "$1"
status=0
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find . -name '*.[ch]' -o -name '*.cpp')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "clang-format: the files above differ from .clang-format's style (run clang-format -i on them)"
    status=1
fi
mapfile -t scripts < <(git ls-files '*.py' '*.cmake' '*.sh' 'CMakeLists.txt' '*/CMakeLists.txt' Makefile)
for file in "${sources[@]}" "${scripts[@]}"; do
    if ! head -2 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "$file: no SPDX-License-Identifier line at its top"
        status=1
    fi
done
for file in "${sources[@]}"; do
    case "$(sed -n 2p "$file")" in
        //* | /\**) ;;
        *) echo "$file: no comment below the licence line saying what the file owns"; status=1 ;;
    esac
done
exit $status
