#!/usr/bin/env bash
# Checks every C++ file git tracks (*.cpp, *.hpp, *.h, *.cc) against the
# project's .clang-format with clang-format 14, changing nothing. Prints the
# files whose formatting differs and fails if there is any; `clang-format -i
# FILE...` fixes them.
#
#   tools/check-format.sh
#
# Environment: CLANG_FORMAT, the program to use (default clang-format-14, else
# clang-format); it must be version 14, since other versions lay code out
# differently.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
fi

clang_format="${CLANG_FORMAT:-}"
if [[ -z "$clang_format" ]]; then
    clang_format=clang-format
    if command -v clang-format-14 >/dev/null; then
        clang_format=clang-format-14
    fi
fi
if ! version="$("$clang_format" --version 2>/dev/null)"; then
    echo "check-format: cannot run $clang_format (Debian: apt-get install clang-format)" >&2
    exit 2
fi
version="${version%%$'\n'*}"
if [[ ! "$version" =~ version\ 14\. ]]; then
    echo "check-format: needs clang-format 14, $clang_format is: $version" >&2
    exit 2
fi

files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
if ((${#files[@]} == 0)); then
    echo "check-format: git lists no C++ files here" >&2
    exit 2
fi

present=()
for file in "${files[@]}"; do
    # A file deleted from the work tree but not yet from git is left out.
    if [[ -f "$file" ]]; then
        present+=("$file")
    fi
done
unformatted=()
# One run for the whole tree; only when it finds something, one run a file to
# name them.
if ! "$clang_format" --dry-run --Werror "${present[@]}" >/dev/null 2>&1; then
    for file in "${present[@]}"; do
        "$clang_format" --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
fi

if ((${#unformatted[@]})); then
    printf '%s\n' "${unformatted[@]}"
    echo "check-format: ${#unformatted[@]} of ${#files[@]} C++ files differ from .clang-format" \
        "(clang-format -i FILE... fixes them)" >&2
    exit 1
fi
echo "check-format: all ${#files[@]} C++ files follow .clang-format"
