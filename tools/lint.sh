#!/usr/bin/env bash
# Lint for `make lint`: clang-format, then clang-tidy on every unit, printing
# the findings and nothing else. Both tools are checked for first, so that a
# missing one gives one line saying how to get it.
#
#   tools/lint.sh --check-tools
#   tools/lint.sh BUILD_DIR SOURCES...   (BUILD_DIR holds compile_commands.json)
set -uo pipefail

clang_format=${CLANG_FORMAT:-clang-format}
clang_tidy=${CLANG_TIDY:-clang-tidy}

check_tools() {
    local missing=()
    command -v "$clang_format" >/dev/null || missing+=("$clang_format")
    command -v "$clang_tidy" >/dev/null || missing+=("$clang_tidy")
    if ((${#missing[@]})); then
        echo "lint: ${missing[*]} not found; install Debian's clang-format and clang-tidy" \
            "(apt-get install clang-format clang-tidy, as .ci/run does)," \
            "or name them: make lint CLANG_FORMAT=... CLANG_TIDY=..." >&2
        exit 2
    fi
}

check_tools
[[ ${1:-} == --check-tools ]] && exit 0

build_dir=${1:?usage: tools/lint.sh BUILD_DIR SOURCES...}
shift
if [[ ! -e $build_dir/compile_commands.json ]]; then
    echo "lint: no $build_dir/compile_commands.json (make lint configures it)" >&2
    exit 2
fi

status=0
for f in "$@"; do
    if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then
        status=1
        "$clang_format" "$f" | diff -u "$f" - | head -n 40
    fi
done
if ((status)); then
    echo "lint: not clang-formatted (the diffs above): run make format" >&2
    exit 1
fi

# clang-tidy says "N warnings generated." for the warnings of system headers
# that it then suppresses; only real findings are shown.
units=()
for f in "$@"; do [[ $f == *.cpp ]] && units+=("$f"); done
printf '%s\n' "${units[@]}" |
    xargs -P 4 -n 1 "$clang_tidy" --quiet -p "$build_dir" 2>&1 |
    grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$'
tidy=${PIPESTATUS[1]}
if ((tidy)); then
    echo "lint: clang-tidy found the problems above" >&2
    exit 1
fi
exit 0
